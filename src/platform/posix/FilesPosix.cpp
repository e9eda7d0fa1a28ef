// SPDX-License-Identifier: Apache-2.0
// The POSIX files: an atomic rename, exclusive temporary files, durable
// appends, and symbolic links.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/StandardFiles.h"
#include "platform/posix/PosixFacets.h"

namespace tessaril::posix {
namespace {

class PosixFiles final : public StandardFiles {
  public:
    bool replaceFile(const char* from, const char* to) override {
        return std::rename(from, to) == 0;  // atomic on POSIX
    }

    std::FILE* createUniqueFile(const std::string& beside, std::string& path) override {
        const size_t slash = beside.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : beside.substr(0, slash);
        const std::string name = slash == std::string::npos ? beside : beside.substr(slash + 1);
        std::string pattern = folder + "/." + name + ".XXXXXX";
        // mkstemp creates with O_EXCL: never through a link, never someone else's file.
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        // The package is an ordinary file for whoever reads it: the usual rights.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, static_cast<mode_t>(0666) & ~mask);
        std::FILE* stream = ::fdopen(fd, "wb");
        if (stream == nullptr) {
            const int error = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            errno = error;
            return nullptr;
        }
        path = pattern;
        return stream;
    }

    bool appendDurably(const std::string& path, const std::string& text) override {
        // O_APPEND: every line lands after what is there, whoever else appends.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            return false;
        }
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t step = ::write(fd, text.data() + written, text.size() - written);
            if (step < 0 && errno == EINTR) {
                continue;
            }
            if (step <= 0) {
                break;
            }
            written += static_cast<size_t>(step);
        }
        const bool synced = written == text.size() && ::fsync(fd) == 0;
        return ::close(fd) == 0 && synced;
    }

    void pointLinkAt(const std::string& folder, const std::string& link,
                     const std::string& target) override {
        std::error_code ignored;
        const std::filesystem::path dir = folder;
        // Made beside it and renamed over it: the link names the old target or
        // the new one, never none.
        const std::filesystem::path fresh = dir / ("." + link + ".new");
        std::filesystem::remove(fresh, ignored);
        std::filesystem::create_directory_symlink(target, fresh, ignored);
        std::filesystem::rename(fresh, dir / link, ignored);
        std::filesystem::remove(fresh, ignored);
    }
};

}  // namespace

std::unique_ptr<FilesFacet> makeFiles() {
    return std::make_unique<PosixFiles>();
}

}  // namespace tessaril::posix
