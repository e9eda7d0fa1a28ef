// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether a run let its pseudo-terminal go, as another program would find out.

#include <sys/file.h>
#include <sys/ioctl.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tessaril::test {

// The tool let the port go: another program opens it at once, finds the
// exclusive flag cleared, locks it and makes it its own.
inline testing::AssertionResult portFreeAgain(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return testing::AssertionFailure() << "open " << device << ": " << std::strerror(errno);
    }
    testing::AssertionResult result = testing::AssertionSuccess();
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        // Only root gets this far with the flag still set.
        result = testing::AssertionFailure() << device << " is still marked exclusive";
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = testing::AssertionFailure() << "flock " << device << ": " << std::strerror(errno);
    } else if (::ioctl(fd, TIOCEXCL) != 0) {
        result = testing::AssertionFailure() << "TIOCEXCL: " << std::strerror(errno);
    }
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return result;
}

}  // namespace tessaril::test
