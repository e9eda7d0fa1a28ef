// SPDX-License-Identifier: Apache-2.0
#include "sim/PtyLine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>  // posix_openpt, grantpt, unlockpt, ptsname
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/TermiosSpeeds.h"

namespace tessaril::sim {

// Opens a pseudo-terminal pair and moves bytes through its master end without blocking. A
// successful open must come before any traffic; it fills both descriptors and the path, and close
// sets the descriptors back to -1, which counts as no line. The slave descriptor is only held
// open, never read or written here.
PtyLine::~PtyLine() {
    close();
}

bool PtyLine::open(std::string& error) {
    close();
    // O_NONBLOCK lets read and write below return at once instead of stalling the caller's loop.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    const char* name =
        ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 ? ::ptsname(master_) : nullptr;
    if (name == nullptr) {
        // The text is built before close(), which may overwrite errno.
        error = std::string("pseudo-terminal setup: ") + std::strerror(errno);
        close();
        return false;
    }
    // Copied because ptsname returns a static buffer that a later call may overwrite.
    slavePath_ = name;
    slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        error = "open " + slavePath_ + ": " + std::strerror(errno);
        close();
        return false;
    }
    // On Linux the master's settings are the slave's: raw here means no echo
    // and no line-end translation until the tool sets its own.
    termios settings{};
    if (::tcgetattr(master_, &settings) != 0) {
        error = std::string("tcgetattr: ") + std::strerror(errno);
        close();
        return false;
    }
    ::cfmakeraw(&settings);
    if (::tcsetattr(master_, TCSANOW, &settings) != 0) {
        error = std::string("tcsetattr: ") + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

void PtyLine::close() {
    // The -1 marks make a second call harmless, such as the destructor's after an explicit close.
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
}

bool PtyLine::lineSettings(termios& settings) const {
    // Asked on the master, Linux answers with the slave's settings: the ones
    // the tool set.
    return master_ >= 0 && ::tcgetattr(master_, &settings) == 0;
}

uint32_t PtyLine::lineBaud() const {
    termios settings{};
    return lineSettings(settings) ? baudOfTermiosSpeed(::cfgetospeed(&settings)) : 0;
}

bool PtyLine::wait(int timeoutMs, bool wantWrite) const {
    pollfd pending{master_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    // A timeout makes poll return 0, which is true here, so true does not mean bytes are waiting.
    return ::poll(&pending, 1, timeoutMs) >= 0;
}

ssize_t PtyLine::read(uint8_t* buffer, size_t capacity) {
    const ssize_t got = ::read(master_, buffer, capacity);
    if (got >= 0) {
        return got;
    }
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

ssize_t PtyLine::write(const uint8_t* data, size_t length) {
    const ssize_t put = ::write(master_, data, length);
    if (put >= 0) {
        return put;
    }
    // A full line gives EAGAIN and so 0; with room for 60 of 100 bytes the result is 60, and the
    // caller keeps the rest.
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

}  // namespace tessaril::sim
