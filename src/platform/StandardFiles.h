// SPDX-License-Identifier: Apache-2.0
#pragma once
// The file calls that the standard library answers alike on every system;
// each OS's files facet derives from this and adds what differs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FilesFacet.h"

namespace tessaril {

// A file open for appendDurably, locked against every other writer that
// appends through it until it is closed (destroyed).
class LockedAppend {
  public:
    virtual ~LockedAppend() = default;
    virtual bool length(uint64_t& bytes) = 0;
    // The byte at `offset` (within the length): whether the file ends a line.
    virtual bool byteAt(uint64_t offset, char& byte) = 0;
    // Writes all of `text` at the end, or fails (part of it may be there then).
    virtual bool write(const std::string& text) = 0;
    virtual bool cutTo(uint64_t bytes) = 0;
    virtual bool sync() = 0;
    // The system's words for the last step that failed.
    virtual std::string failure() const = 0;
};
// Opens `path` for appending (created when missing) and locks it; nullptr,
// with the system's words in `failure`, when it cannot.
using LockedAppendOpener =
    std::function<std::unique_ptr<LockedAppend>(const std::string& path, std::string& failure)>;

// appendDurably (FilesFacet) over the files `open` gives: every file locked
// first, its length noted and its header added when it is empty, then each
// written and synced; on any failure every file is cut back to its length.
bool appendAllOrNone(const std::vector<FileAppend>& appends, const LockedAppendOpener& open,
                     std::string& failure);

class StandardFiles : public FilesFacet {
  public:
    bool appendDurably(const std::vector<FileAppend>& appends, std::string& failure) final;
    bool writeWholeFile(const std::string& path, const std::string& text) override;
    std::FILE* openForWriting(const std::string& path) override;
    std::string readFileStart(const std::string& path, size_t limit) override;
    std::string readFileAt(const std::string& path, uint64_t offset, size_t limit) override;
    bool pathExists(const std::string& path) override;
    FileKind fileKind(const std::string& path) override;
    std::string canonicalPath(const std::string& path) override;
    bool makeFolders(const std::string& path, std::string& failure) override;
    FolderMade makeFolder(const std::string& path, std::string& failure) override;

  protected:
    // This system's locked append (LockedAppendOpener).
    virtual std::unique_ptr<LockedAppend> openLockedAppend(const std::string& path,
                                                           std::string& failure) = 0;
};

}  // namespace tessaril
