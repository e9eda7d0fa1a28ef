// SPDX-License-Identifier: Apache-2.0
#pragma once
// Files, folders and descriptors for the tests that run real programs.

#include <cstddef>
#include <string>

namespace tessaril::test {

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// What `fd` gives until `wanted` bytes have come, or the time is up, or the
// other end is gone (end of file or an error).
std::string readUpTo(int fd, size_t wanted, int timeoutMs);

// A fresh folder under /tmp for what one test's programs write. Removed with
// its content at the end of a test that passed; kept, and named in the
// output, after one that failed, so the transcripts can be looked at.
class TempDir {
  public:
    explicit TempDir(const std::string& tag);
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace tessaril::test
