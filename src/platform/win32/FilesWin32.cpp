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

// How long an append waits for another writer's lock (see the POSIX files).
constexpr DWORD kLockWaitMs = 10000;
// A lock that stays held is tried 501 times, once at the start and once after each of 500 sleeps
// of 20 ms. The count adds up the sleeps asked for, so the real wait can run somewhat longer.
constexpr DWORD kLockPollMs = 20;

// The lock is one byte far past any data, so that it stops other appends
// and never a reader.
OVERLAPPED lockPlace() {
    OVERLAPPED place{};
    // The halves make the offset 0x7FFFFFFFFFFFFFFE. Locking, unlocking and every competing append
    // must name this same byte, or the lock excludes nobody.
    place.Offset = 0xFFFFFFFEU;
    place.OffsetHigh = 0x7FFFFFFFU;
    return place;
}

// Owns a handle that is already locked. After a write that failed part way, cutTo with a length
// noted before it takes the partial text back.
class Win32LockedAppend final : public LockedAppend {
  public:
    explicit Win32LockedAppend(HANDLE handle) : handle_(handle) {}
    ~Win32LockedAppend() override {
        OVERLAPPED place = lockPlace();
        UnlockFileEx(handle_, 0, 1, 0, &place);
        CloseHandle(handle_);
    }
    // A copy would unlock and close the same handle a second time.
    Win32LockedAppend(const Win32LockedAppend&) = delete;
    Win32LockedAppend& operator=(const Win32LockedAppend&) = delete;

    // The locked byte beyond the end does not count: a lock there leaves the file's size as it is.
    bool length(uint64_t& bytes) override {
        LARGE_INTEGER size{};
        if (GetFileSizeEx(handle_, &size) == 0) {
            return failed();
        }
        bytes = static_cast<uint64_t>(size.QuadPart);
        return true;
    }

    bool byteAt(uint64_t offset, char& byte) override {
        OVERLAPPED place{};
        // Offset 0x100000005 splits into 5 here and 1 in the high half. The read moves the
        // handle's file pointer, which does no harm because write and cutTo each set it first.
        place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
        place.OffsetHigh = static_cast<DWORD>(offset >> 32U);
        DWORD got = 0;
        if (ReadFile(handle_, &byte, 1, &got, &place) == 0) {
            return failed();
        }
        if (got != 1) {
            failure_ = "the file is shorter than it was";
            return false;
        }
        return true;
    }

    bool write(const std::string& text) override {
        // The lock keeps every other append out: the end stays the end.
        const LARGE_INTEGER none{};
        if (SetFilePointerEx(handle_, none, nullptr, FILE_END) == 0) {
            return failed();
        }
        // WriteFile may take less than asked, so the loop goes on from what was taken. A text of
        // 2.5 MiB goes out in pieces of 1, 1 and 0.5 MiB; an empty one succeeds without a write.
        size_t written = 0;
        while (written < text.size()) {
            DWORD step = 0;
            const DWORD wanted =
                static_cast<DWORD>(std::min<size_t>(text.size() - written, 1U << 20));
            if (WriteFile(handle_, text.data() + written, wanted, &step, nullptr) == 0) {
                return failed();
            }
            // Without this check a write that succeeds with zero bytes would loop forever.
            if (step == 0) {
                failure_ = "the file took no more";
                return false;
            }
            written += step;
        }
        return true;
    }

    // SetEndOfFile cuts at the file pointer, hence the seek first. A count above the present size
    // would lengthen the file instead.
    bool cutTo(uint64_t bytes) override {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(bytes);
        return (SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) != 0 &&
                SetEndOfFile(handle_) != 0) ||
               failed();
    }

    bool sync() override { return FlushFileBuffers(handle_) != 0 || failed(); }

    std::string failure() const override { return failure_; }

  private:
    // Must run straight after the call that failed, before another one changes the last error.
    // Returning false lets callers report and leave in one expression.
    bool failed() {
        failure_ = systemMessage(GetLastError());
        return false;
    }

    HANDLE handle_;
    // The last failure only: a later success does not clear it, so it has meaning just after a
    // call that returned false.
    std::string failure_;
};

class Win32Files final : public StandardFiles {
  public:
    bool replaceFile(const char* from, const char* to) override {
        // The C runtime's rename will not replace an existing file; this does, in one step.
        return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }

    std::unique_ptr<LockedAppend> openLockedAppend(const std::string& path,
                                                   std::string& failure) override {
        // Sharing lets other processes open the file to read it or to queue for the lock; a
        // missing file is created empty.
        const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            failure = systemMessage(GetLastError());
            return nullptr;
        }
        if (GetFileType(handle) != FILE_TYPE_DISK) {
            failure = "not a regular file";
            CloseHandle(handle);
            return nullptr;
        }
        for (DWORD waited = 0;; waited += kLockPollMs) {
            OVERLAPPED place = lockPlace();
            // Fails at once instead of blocking, since a blocking request on this handle would
            // have no time limit.
            if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                           &place) != 0) {
                return std::make_unique<Win32LockedAppend>(handle);
            }
            // Kept before CloseHandle can change it. Only a lock held by someone else is worth
            // another try; other errors end the wait.
            const DWORD error = GetLastError();
            if (error != ERROR_LOCK_VIOLATION || waited >= kLockWaitMs) {
                failure = error == ERROR_LOCK_VIOLATION ? "another process holds the file locked"
                                                        : systemMessage(error);
                CloseHandle(handle);
                return nullptr;
            }
            Sleep(kLockPollMs);
        }
    }

    std::FILE* createUniqueFile(const std::string& beside, std::string& path) override {
        // The file goes in the same folder as its model, because replaceFile does not move across
        // volumes. For "out\a.bin" the first name tried is "out\.a.bin.", then the process id, the
        // tick count and 0, parted by dots.
        const size_t slash = beside.find_last_of("\\/");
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
                    continue;
                }
                // The caller gets a null stream and errno, which CreateFileA does not set.
                errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
                return nullptr;
            }
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
            std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
            if (stream == nullptr) {
                // Once _open_osfhandle succeeds the descriptor owns the handle, so exactly one of
                // the two is closed. That comes before the delete, which would fail while the
                // unshared handle is open.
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
        // Link "current" becomes "current.txt" with the target as its one line, replacing any
        // earlier one. The temporary stream is flushed and closed when the statement ends.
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
