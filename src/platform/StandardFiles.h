// SPDX-License-Identifier: Apache-2.0
#pragma once
// The file calls that the standard library answers alike on every system;
// each OS's files facet derives from this and adds what differs.

#include <string>

#include "platform/FilesFacet.h"

namespace tessaril {

class StandardFiles : public FilesFacet {
  public:
    bool writeWholeFile(const std::string& path, const std::string& text) override;
    std::FILE* openForWriting(const std::string& path) override;
    std::string readFileStart(const std::string& path, size_t limit) override;
    bool pathExists(const std::string& path) override;
    FileKind fileKind(const std::string& path) override;
    std::string canonicalPath(const std::string& path) override;
    bool makeFolders(const std::string& path, std::string& failure) override;
    FolderMade makeFolder(const std::string& path, std::string& failure) override;
};

}  // namespace tessaril
