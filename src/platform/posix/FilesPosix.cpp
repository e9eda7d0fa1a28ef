// SPDX-License-Identifier: Apache-2.0
// The POSIX files: an atomic rename, exclusive temporary files, durable
// appends, and symbolic links.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/StandardFiles.h"
#include "platform/posix/PosixFacets.h"

namespace tessaril::posix {
namespace {

// How long an append waits for another writer's lock: a station's append
// takes milliseconds, so one held longer belongs to a process that hangs.
constexpr int kLockWaitMs = 10000;
constexpr int kLockPollMs = 20;

class PosixLockedAppend final : public LockedAppend {
  public:
    explicit PosixLockedAppend(int fd) : fd_(fd) {}
    ~PosixLockedAppend() override { ::close(fd_); }  // and with it the lock
    PosixLockedAppend(const PosixLockedAppend&) = delete;
    PosixLockedAppend& operator=(const PosixLockedAppend&) = delete;

    bool length(uint64_t& bytes) override {
        struct stat status {};
        if (::fstat(fd_, &status) != 0) {
            return failed();
        }
        bytes = static_cast<uint64_t>(status.st_size);
        return true;
    }

    bool byteAt(uint64_t offset, char& byte) override {
        const ssize_t got = ::pread(fd_, &byte, 1, static_cast<off_t>(offset));
        if (got == 1) {
            return true;
        }
        if (got == 0) {
            failure_ = "the file is shorter than it was";
            return false;
        }
        return failed();
    }

    bool write(const std::string& text) override {
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t step = ::write(fd_, text.data() + written, text.size() - written);
            if (step < 0 && errno == EINTR) {
                continue;
            }
            if (step < 0) {
                return failed();
            }
            if (step == 0) {
                failure_ = "the file took no more";
                return false;
            }
            written += static_cast<size_t>(step);
        }
        return true;
    }

    bool cutTo(uint64_t bytes) override {
        return ::ftruncate(fd_, static_cast<off_t>(bytes)) == 0 || failed();
    }

    bool sync() override { return ::fsync(fd_) == 0 || failed(); }

    std::string failure() const override { return failure_; }

  private:
    bool failed() {
        failure_ = std::strerror(errno);
        return false;
    }

    int fd_;
    std::string failure_;
};

// Waits for the exclusive lock on `fd`, at most kLockWaitMs.
bool lockForAppend(int fd) {
    for (int waited = 0;; waited += kLockPollMs) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (waited >= kLockWaitMs) {
            errno = EWOULDBLOCK;
            return false;
        }
        const timespec pause{0, kLockPollMs * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}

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

    std::unique_ptr<LockedAppend> openLockedAppend(const std::string& path,
                                                   std::string& failure) override {
        // O_APPEND: every line lands after what is there. O_NONBLOCK: a FIFO
        // with no reader fails at once instead of holding the run.
        const int fd = ::open(
            path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd < 0) {
            failure = std::strerror(errno);
            return nullptr;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            failure = "not a regular file";
            ::close(fd);
            return nullptr;
        }
        if (!lockForAppend(fd)) {
            failure = errno == EWOULDBLOCK ? "another process holds the file locked"
                                           : std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<PosixLockedAppend>(fd);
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
