// SPDX-License-Identifier: Apache-2.0
#pragma once
// Files and folders: what the tool keeps on disk beside its serial work (logs,
// records, summaries, packages), written so that a crash or a power cut leaves
// each file whole or as it was.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tessaril {

// What stands at a path.
enum class FileKind {
    Missing,  // nothing
    Regular,  // a regular file
    Folder,
    Other,    // a device, a pipe, a socket...
    Unknown,  // the system cannot say (no right to look, a broken path)
};

// What makeFolder did.
enum class FolderMade { Made, AlreadyThere, Failed };

// One file's part of a durable append (appendDurably).
struct FileAppend {
    std::string path;
    std::string text;
    // Written before `text` when the file is new or empty: a CSV's header.
    std::string header;
};

class FilesFacet {
  public:
    virtual ~FilesFacet() = default;

    // Puts file `from` in the place of `to` in one step, replacing `to` when it
    // exists: `to` is either its old self or the new file, never missing.
    virtual bool replaceFile(const char* from, const char* to) = 0;
    // Creates a new file of a unique name in the folder of `beside`, exclusively
    // and never through a symbolic link, open for binary writing; its name in
    // `path`. nullptr when the folder takes no new file.
    virtual std::FILE* createUniqueFile(const std::string& beside, std::string& path) = 0;
    // Appends each text to its file (created when missing) as one whole, and
    // returns once the system says all of it is on the disk: a power cut after
    // it loses none of it. Either every file ends with its text, or (false)
    // every file is cut back to what it was (one made for it stays, empty), and
    // `failure` names the file and the system's words ("...: No space left on
    // device"), so that a failed append never leaves half a line for the next
    // one to be glued to. Each file is locked while this goes on (in the order
    // given, so that writers never wait on each other in a circle): appends
    // through this call never interleave, even from other processes, and a
    // header is written once. A lock held by another process for more than a
    // few seconds fails the append rather than hang it.
    virtual bool appendDurably(const std::vector<FileAppend>& appends, std::string& failure) = 0;
    // Writes `text` as the whole of the file `path` through a temporary file
    // beside it (".NAME.part") put in its place in one step: the file is whole,
    // or what it was. The temporary file never stays behind.
    virtual bool writeWholeFile(const std::string& path, const std::string& text) = 0;
    // Opens `path` for binary writing, created or emptied; nullptr when it
    // cannot be.
    virtual std::FILE* openForWriting(const std::string& path) = 0;

    // At most the first `limit` bytes of the regular file `path`; empty when
    // it is missing, empty or cannot be read.
    virtual std::string readFileStart(const std::string& path, size_t limit) = 0;
    // At most `limit` bytes of the regular file `path` from byte `offset` on;
    // empty when there are none there, or it cannot be read.
    virtual std::string readFileAt(const std::string& path, uint64_t offset, size_t limit) = 0;
    // True when anything stands at `path`.
    virtual bool pathExists(const std::string& path) = 0;
    virtual FileKind fileKind(const std::string& path) = 0;
    // `path` with every link, "." and ".." resolved; empty when it leads
    // nowhere.
    virtual std::string canonicalPath(const std::string& path) = 0;

    // Makes the folder `path` and every missing folder above it. True when it
    // is a folder afterwards, made now or before; else false, with the
    // system's words in `failure` (empty when what stands there is no folder).
    virtual bool makeFolders(const std::string& path, std::string& failure) = 0;
    // Makes the folder `path`, whose parent exists; AlreadyThere when it is a
    // folder already, Failed with the system's words in `failure` otherwise.
    virtual FolderMade makeFolder(const std::string& path, std::string& failure) = 0;
    // Points `link` in `folder` at `target`, a folder beside it: a symbolic
    // link made beside it and renamed over it, so that it names the old target
    // or the new one, never none; on Windows, where links need rights an
    // operator seldom has, a one-line file `link`.txt holding the name. A link
    // that cannot be made is left out: it is a convenience.
    virtual void pointLinkAt(const std::string& folder, const std::string& link,
                             const std::string& target) = 0;
};

// `name` in `folder`, with this system's separator.
std::string pathInFolder(const std::string& folder, const std::string& name);
// `path` with its "." and ".." steps and doubled separators taken out, as
// text: the disk is not asked.
std::string normalPath(const std::string& path);

}  // namespace tessaril
