// SPDX-License-Identifier: Apache-2.0
// The Win32 files: a replacing move, exclusive temporary files, durable
// appends, and a text file where POSIX keeps a link.

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/StandardFiles.h"
#include "platform/win32/Win32Facets.h"

namespace tessaril::win32 {
namespace {

// Supplies the Windows versions of the file operations that StandardFiles leaves to the platform,
// and makeFiles hands them out as a FilesFacet. The methods share no state: each finishes with its
// own handle or stream before it returns, except createUniqueFile, whose open stream passes to the
// caller. That file is opened without sharing, so the caller must close the stream before
// replaceFile can move it over its target.
class Win32Files final : public StandardFiles {
  public:
    // Without MOVEFILE_COPY_ALLOWED a move between volumes fails, so the new file must lie on the
    // target's volume, as one made beside it by createUniqueFile does.
    bool replaceFile(const char* from, const char* to) override {
        // The C runtime's rename will not replace an existing file; this does, in one step.
        return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }

    bool appendDurably(const std::string& path, const std::string& text) override {
        // FILE_APPEND_DATA alone: every write lands at the end of the file.
        const HANDLE handle =
            CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return false;
        }
        size_t written = 0;
        while (written < text.size()) {
            DWORD step = 0;
            // A DWORD is narrower than a 64-bit size_t, so each request is capped at 1 MiB: 2.5
            // MiB of text takes at least three writes.
            const DWORD wanted =
                static_cast<DWORD>(std::min<size_t>(text.size() - written, 1U << 20));
            if (WriteFile(handle, text.data() + written, wanted, &step, nullptr) == 0 ||
                step == 0) {
                break;
            }
            written += step;
        }
        const bool flushed = written == text.size() && FlushFileBuffers(handle) != 0;
        // CloseHandle stands first so that a failed write or flush cannot skip it.
        return CloseHandle(handle) != 0 && flushed;
    }

    std::FILE* createUniqueFile(const std::string& beside, std::string& path) override {
        const size_t slash = beside.find_last_of("\\/");
        // "logs\run.txt" splits into "logs" and "run.txt"; a bare "run.txt" gets the folder ".".
        const std::string folder = slash == std::string::npos ? "." : beside.substr(0, slash);
        const std::string name = slash == std::string::npos ? beside : beside.substr(slash + 1);
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate =
                folder + "\\." + name + "." + std::to_string(GetCurrentProcessId()) + "." +
                std::to_string(GetTickCount64()) + "." + std::to_string(attempt);
            // CREATE_NEW: never an existing file, never through a link.
            const HANDLE handle = CreateFileA(candidate.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
                    // The name is taken; the next attempt number makes a different one.
                    continue;
                }
                errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
                return nullptr;
            }
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
            std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
            if (stream == nullptr) {
                // Once _open_osfhandle succeeds the descriptor owns the handle, so only one of the
                // two is closed. Closing comes before the delete, which the unshared handle would
                // block.
                if (fd >= 0) {
                    _close(fd);
                } else {
                    CloseHandle(handle);
                }
                DeleteFileA(candidate.c_str());
                return nullptr;
            }
            path = candidate;
            return stream;
        }
        errno = EEXIST;
        return nullptr;
    }

    void pointLinkAt(const std::string& folder, const std::string& link,
                     const std::string& target) override {
        // Truncation drops the earlier target: link "latest" becomes "latest.txt" holding just the
        // new one.
        std::ofstream(std::filesystem::path(folder) / (link + ".txt"),
                      std::ios::binary | std::ios::trunc)
            << target << "\n";
    }
};

}  // namespace

std::unique_ptr<FilesFacet> makeFiles() {
    return std::make_unique<Win32Files>();
}

}  // namespace tessaril::win32
