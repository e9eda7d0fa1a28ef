// SPDX-License-Identifier: Apache-2.0
#include "platform/StandardFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tessaril {

// Implements appends that reach several files together or are undone, whole-file replacement,
// partial reads and path queries. An append runs from appendDurably through appendAllOrNone, which
// gets each locked file from the derived class's openLockedAppend and writes only once it holds
// them all. Replacement writes a sibling file and hands over to the derived class's replaceFile.
// The calls keep no state between them and report failure by return value, some with words for the
// operator.
std::string pathInFolder(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

// Works on the text alone: "a/b/../c" becomes "a/c" even when b is a symbolic link leading
// elsewhere. canonicalPath is the one that asks the disk.
std::string normalPath(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

// List each path once: on POSIX a second open of the same file waits for the lock the first one
// holds, then fails. Callers that share files should list them in the same order, or each may wait
// for a lock the other has.
bool appendAllOrNone(const std::vector<FileAppend>& appends, const LockedAppendOpener& open,
                     std::string& failure) {
    struct Opened {
        const FileAppend* append;
        std::unique_ptr<LockedAppend> file;
        // Length once locked: the point to cut back to, and 0 is what calls for the header.
        uint64_t before;
    };
    std::vector<Opened> files;
    files.reserve(appends.size());
    failure.clear();
    // Every file back to its length before, while the locks are still held:
    // no part of this append stays for the next one to be glued to.
    const auto fail = [&files, &failure](const std::string& path, const std::string& words) {
        failure = path + ": " + words;
        for (Opened& opened : files) {
            if (!opened.file->cutTo(opened.before) || !opened.file->sync()) {
                failure += "; " + opened.append->path +
                           " could not be cut back: " + opened.file->failure();
            }
        }
        return false;
    };
    // No byte is written in this loop, so a file that cannot be opened or measured leaves the
    // others as they were.
    for (const FileAppend& append : appends) {
        std::string words;
        std::unique_ptr<LockedAppend> file = open(append.path, words);
        if (file == nullptr) {
            return fail(append.path, words);
        }
        uint64_t before = 0;
        if (!file->length(before)) {
            return fail(append.path, file->failure());
        }
        files.push_back({&append, std::move(file), before});
    }
    for (Opened& opened : files) {
        const FileAppend& append = *opened.append;
        const bool header = opened.before == 0 && !append.header.empty();
        // A line cut short before (a crash in mid-write, an earlier version)
        // is ended, so that this one starts a line of its own.
        char last = '\n';
        // With 10 bytes there, the byte at offset 9 is read. An empty file skips this and keeps
        // the '\n' above, so its header or text gets no blank line in front.
        if (opened.before != 0 && !opened.file->byteAt(opened.before - 1, last)) {
            return fail(append.path, opened.file->failure());
        }
        const std::string text = (last != '\n' ? "\n" : "") + append.text;
        // Each file is on the disk before the next is written: a reader of
        // the last (the journal the records are forwarded from) never sees a
        // line that a failure of an earlier file would cut back.
        if (!opened.file->write(header ? append.header + text : text)) {
            return fail(append.path, opened.file->failure());
        }
        if (!opened.file->sync()) {
            return fail(append.path, opened.file->failure());
        }
    }
    return true;
}

bool StandardFiles::appendDurably(const std::vector<FileAppend>& appends, std::string& failure) {
    return appendAllOrNone(
        appends,
        [this](const std::string& path, std::string& words) {
            return openLockedAppend(path, words);
        },
        failure);
}

// "out/a.txt" is first written as "out/.a.txt.part". Staying in the same folder lets the
// replacement be a plain rename, and the old file stays whole until then.
bool StandardFiles::writeWholeFile(const std::string& path, const std::string& text) {
    const size_t slash = path.find_last_of("/\\");
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    const std::string partial = path.substr(0, nameAt) + "." + path.substr(nameAt) + ".part";
    bool written = false;
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << text;
        // Output is buffered, so a full disk may show only at the flush; a failed open also ends
        // up false here. The block closes the stream before the rename, which Windows may refuse
        // for an open file.
        written = static_cast<bool>(file.flush());
    }
    if (written && replaceFile(partial.c_str(), path.c_str())) {
        return true;
    }
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return false;
}

std::FILE* StandardFiles::openForWriting(const std::string& path) {
    return std::fopen(path.c_str(), "wb");
}

// Anything but a regular file gives an empty string before it is opened, since opening a FIFO
// could block. The buffer takes the full `limit` up front, so pass a real bound.
std::string StandardFiles::readFileStart(const std::string& path, size_t limit) {
    if (fileKind(path) != FileKind::Regular) {
        return "";
    }
    std::ifstream file(path, std::ios::binary);
    std::string text(limit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(limit));
    // Ten bytes read under a limit of 64 leave a text of ten.
    text.resize(static_cast<size_t>(file.gcount()));
    return text;
}

bool StandardFiles::readFilePart(const std::string& path, uint64_t offset, char* into, size_t limit,
                                 size_t& read, std::string& failure) {
    read = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        failure = path + ": " + std::strerror(errno);
        return false;
    }
    // fseek takes a long, 32 bits on Windows: a journal past 2 GiB is reached in steps.
    bool fine = true;
    if (offset > 0) {
        for (uint64_t left = offset; left > 0 && fine;) {
            // An offset of 2.5 GiB takes steps of 1, 1 and 0.5 GiB, each within a 32-bit long.
            const long step = static_cast<long>(std::min<uint64_t>(left, 1UL << 30));
            fine = std::fseek(file, step, SEEK_CUR) == 0;
            left -= static_cast<uint64_t>(step);
        }
    }
    if (fine) {
        read = std::fread(into, 1, limit, file);
        // A short count at the end of the file is no failure: an offset at or past the end gives
        // true with `read` 0.
        fine = read == limit || std::ferror(file) == 0;
    }
    if (!fine) {
        // Taken before fclose, which may change errno.
        failure = path + ": " + std::strerror(errno);
    }
    std::fclose(file);
    return fine;
}

// A path that cannot be examined counts as absent here; fileKind tells Unknown from Missing.
bool StandardFiles::pathExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

FileKind StandardFiles::fileKind(const std::string& path) {
    std::error_code error;
    // Links are followed: a link to a folder is a Folder, a dangling one Missing.
    switch (std::filesystem::status(path, error).type()) {
        case std::filesystem::file_type::not_found:
            return FileKind::Missing;
        case std::filesystem::file_type::regular:
            return FileKind::Regular;
        case std::filesystem::file_type::directory:
            return FileKind::Folder;
        case std::filesystem::file_type::none:
            return FileKind::Unknown;
        default:
            return FileKind::Other;
    }
}

// Every part of the path must exist; otherwise the result is empty.
std::string StandardFiles::canonicalPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    return error ? std::string() : resolved.string();
}

bool StandardFiles::makeFolders(const std::string& path, std::string& failure) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // The folder being there decides, not what the creation returned, which is false for one that
    // already existed.
    if (std::filesystem::is_directory(path)) {
        return true;
    }
    failure = error ? error.message() : std::string();
    return false;
}

FolderMade StandardFiles::makeFolder(const std::string& path, std::string& failure) {
    std::error_code error;
    // Creates one level only, so a missing parent is Failed. When two processes race for a name,
    // one gets Made.
    if (std::filesystem::create_directory(path, error)) {
        return FolderMade::Made;
    }
    if (error) {
        failure = error.message();
        return FolderMade::Failed;
    }
    return FolderMade::AlreadyThere;
}

}  // namespace tessaril
