// SPDX-License-Identifier: Apache-2.0
// The POSIX serial port: termios, an exclusive open (flock and TIOCEXCL), and
// reads and writes that wait in poll, so an interruption ends them at once.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/PosixErrors.h"
#include "platform/ReadDeadline.h"
#include "platform/TermiosSpeeds.h"
#include "platform/posix/PosixFacets.h"

namespace tessaril {

PortError posixPortError(int error) {
    switch (error) {
        case EBUSY:
        case EWOULDBLOCK:
            return PortError::Busy;
        case EACCES:
        case EPERM:
            return PortError::PermissionDenied;
        case ENOTTY:
        case EINVAL:
            return PortError::NotSerial;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return PortError::Missing;
        case EIO:
        case EBADF:
            return PortError::Lost;
        default:
            return PortError::Other;
    }
}

PortError posixTransferError(int error) {
    // On a port already open a device that is no more is a lost port, whatever
    // the driver's words: a USB adapter's driver says ENODEV, or EPERM once
    // its transfers are stopped, in the moment before the line is hung up,
    // and EIO after. Rights were settled when the port was opened.
    switch (error) {
        case EPERM:
        case ENODEV:
        case ENXIO:
        case ENOENT:
        case EPIPE:
        case ESHUTDOWN:
            return PortError::Lost;
        default:
            return posixPortError(error);
    }
}

namespace posix {

namespace {

// How long a blocked write waits before it tries again.
constexpr uint64_t kWriteSliceMs = 500;

// The values of the line settings record that termios can carry out.
constexpr uint32_t kLineDisable = 0;  // DTR / RTS held low
constexpr uint32_t kLineEnable = 1;   // DTR / RTS raised
constexpr uint8_t kNoParity = 0;
constexpr uint8_t kOddParity = 1;
constexpr uint8_t kEvenParity = 2;
constexpr uint8_t kOneStopBit = 0;
constexpr uint8_t kTwoStopBits = 2;

tcflag_t characterSize(uint8_t bits) {
    switch (bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

// A setting this port cannot carry out is refused, never quietly dropped: mark
// and space parity, 1.5 stop bits, DSR flow control, DTR or RTS handshaking,
// error-character replacement, NUL stripping, abort on error, text mode.
bool canHonour(const ComPortDcb& dcb) {
    return dcb.ByteSize >= 5 && dcb.ByteSize <= 8 &&
           (dcb.Parity == kNoParity || dcb.Parity == kOddParity || dcb.Parity == kEvenParity) &&
           (dcb.StopBits == kOneStopBit || dcb.StopBits == kTwoStopBits) && dcb.fBinary == 1 &&
           dcb.fOutxDsrFlow == 0 && dcb.fDsrSensitivity == 0 && dcb.fDtrControl <= kLineEnable &&
           dcb.fRtsControl <= kLineEnable && dcb.fErrorChar == 0 && dcb.fNull == 0 &&
           dcb.fAbortOnError == 0;
}

}  // namespace

// Opens a device for exclusive use: no one else, this tool included, gets it
// until it is closed. Returns the descriptor, or -1 with errno set.
int openExclusive(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // A device that is no terminal at all is no serial port.
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        const int error = errno;
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void closeExclusive(int fd) {
    // The exclusive flag outlives the descriptor on Linux: clear it, or only
    // root could open the port afterwards.
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

namespace {

class PosixSerialPort final : public SerialPortFacet {
  public:
    explicit PosixSerialPort(PortCatalogueFacet& catalogue) : catalogue_(catalogue) {}

    PortHandle openPort(int comNumber) override {
        const std::string device = catalogue_.portDevice(comNumber);
        if (device.empty()) {
            errno = ENOENT;
            lastError_ = PortError::Missing;
            return kNoPort;
        }
        const int fd = openExclusive(device);
        if (fd < 0) {
            lastError_ = posixPortError(errno);
            return kNoPort;
        }
        timeouts_[fd] = ComPortTimeouts{};
        return fd;
    }

    bool setupQueues(PortHandle, uint32_t, uint32_t) override {
        return true;  // the kernel's queues are what they are
    }

    bool applyTimeouts(PortHandle port, const ComPortTimeouts& timeouts) override {
        auto found = timeouts_.find(static_cast<int>(port));
        if (found == timeouts_.end()) {
            lastError_ = PortError::Other;
            return false;
        }
        found->second = timeouts;
        return true;
    }

    bool applyLineSettings(PortHandle port, const ComPortDcb& dcb) override {
        const int fd = static_cast<int>(port);
        speed_t speed = B0;
        termios settings{};
        // A refusal names its own cause: a cause left from an earlier failure
        // would tell the operator something untrue about this port.
        if (!termiosSpeedOfBaud(dcb.BaudRate, speed) || !canHonour(dcb)) {
            lastError_ = PortError::Refused;
            return false;
        }
        if (::tcgetattr(fd, &settings) != 0) {
            lastError_ = posixTransferError(errno);
            return false;
        }
        ::cfmakeraw(&settings);
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        settings.c_cflag |= characterSize(dcb.ByteSize) | CLOCAL | CREAD;
        if (dcb.Parity == kOddParity || dcb.Parity == kEvenParity) {
            settings.c_cflag |= PARENB | (dcb.Parity == kOddParity ? PARODD : 0U);
        }
        if (dcb.StopBits == kTwoStopBits) {
            settings.c_cflag |= CSTOPB;
        }
        if (dcb.fOutxCtsFlow != 0) {
            settings.c_cflag |= CRTSCTS;
        }
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
        settings.c_iflag |= (dcb.fOutX != 0 ? IXON : 0U) | (dcb.fInX != 0 ? IXOFF : 0U) |
                            (dcb.fParity != 0 ? INPCK : 0U);
        settings.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
        settings.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0 ||
            ::tcsetattr(fd, TCSANOW, &settings) != 0) {
            lastError_ = posixTransferError(errno);
            return false;
        }
        // Some drivers take a rate or a frame they cannot run at without a word
        // (a pseudo-terminal keeps 8 bits and no parity whatever it is told):
        // read them back.
        termios applied{};
        constexpr tcflag_t kFrame = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
        if (::tcgetattr(fd, &applied) != 0 || ::cfgetospeed(&applied) != speed ||
            (applied.c_cflag & kFrame) != (settings.c_cflag & kFrame)) {
            lastError_ = PortError::Refused;
            return false;
        }
        // Modem lines as asked; a pseudo-terminal has none, which does not matter.
        int raise = (dcb.fDtrControl == kLineEnable ? TIOCM_DTR : 0) |
                    (dcb.fRtsControl == kLineEnable ? TIOCM_RTS : 0);
        int lower = (dcb.fDtrControl == kLineDisable ? TIOCM_DTR : 0) |
                    (dcb.fRtsControl == kLineDisable ? TIOCM_RTS : 0);
        ::ioctl(fd, TIOCMBIS, &raise);
        ::ioctl(fd, TIOCMBIC, &lower);
        return true;
    }

    bool purge(PortHandle port) override {
        return ::tcflush(static_cast<int>(port), TCIOFLUSH) == 0;
    }

    bool raiseDtr(PortHandle port) override {
        int lines = TIOCM_DTR;
        ::ioctl(static_cast<int>(port), TIOCMBIS, &lines);
        return true;
    }

    bool read(PortHandle port, void* buffer, uint32_t count, uint32_t* bytesRead) override {
        *bytesRead = 0;
        const int fd = static_cast<int>(port);
        auto found = timeouts_.find(fd);
        if (found == timeouts_.end()) {
            lastError_ = PortError::Other;
            return false;
        }
        const ComPortTimeouts& timeouts = found->second;
        const uint64_t startMs = monotonicMs();
        uint64_t lastByteMs = kNoByteYet;
        auto* bytes = static_cast<uint8_t*>(buffer);
        // A read whose time is up at its start still takes what is already there.
        bool firstLook = true;
        while (*bytesRead < count) {
            const uint64_t deadline = readDeadlineMs(timeouts, count, startMs, lastByteMs);
            int waitMs = -1;
            if (deadline != kNoDeadline) {
                const uint64_t now = monotonicMs();
                if (now >= deadline && !firstLook) {
                    break;
                }
                waitMs = now >= deadline
                             ? 0
                             : static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX));
            }
            firstLook = false;
            short revents = 0;
            const Wait wait = waitFor(fd, POLLIN, waitMs, revents);
            if (wait == Wait::Interrupted) {
                lastError_ = PortError::Interrupted;
                return false;
            }
            if (wait == Wait::Failed) {
                lastError_ = posixTransferError(errno);
                return false;
            }
            if (wait == Wait::TimedOut) {
                continue;  // the deadline is checked above
            }
            if ((revents & POLLIN) == 0) {
                lastError_ = PortError::Lost;  // hung up, or the device is gone
                return false;
            }
            const ssize_t got = ::read(fd, bytes + *bytesRead, count - *bytesRead);
            if (got > 0) {
                *bytesRead += static_cast<uint32_t>(got);
                lastByteMs = monotonicMs();
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            lastError_ = got == 0 ? PortError::Lost : posixTransferError(errno);
            return false;
        }
        return true;
    }

    bool write(PortHandle port, const void* buffer, uint32_t count,
               uint32_t* bytesWritten) override {
        *bytesWritten = 0;
        const int fd = static_cast<int>(port);
        auto found = timeouts_.find(fd);
        if (found == timeouts_.end()) {
            lastError_ = PortError::Other;
            return false;
        }
        // The deadline counts from the last progress: a slow line is no stall.
        const uint32_t stallMs = found->second.WriteTotalTimeoutConstant;
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        uint64_t lastProgressMs = monotonicMs();
        while (*bytesWritten < count) {
            const ssize_t put = ::write(fd, bytes + *bytesWritten, count - *bytesWritten);
            if (put > 0) {
                *bytesWritten += static_cast<uint32_t>(put);
                lastProgressMs = monotonicMs();
                continue;
            }
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0 && errno == EAGAIN) {
                // Wait in slices and try again after each: a pseudo-terminal frees
                // room without waking its writer, and only a byte that went is
                // progress.
                const uint64_t now = monotonicMs();
                if (stallMs != 0 && now - lastProgressMs >= stallMs) {
                    lastError_ = PortError::Stalled;
                    return false;
                }
                const uint64_t left =
                    stallMs == 0 ? kWriteSliceMs : stallMs - (now - lastProgressMs);
                short revents = 0;
                const Wait wait =
                    waitFor(fd, POLLOUT, static_cast<int>(std::min<uint64_t>(left, kWriteSliceMs)),
                            revents);
                if (wait == Wait::Interrupted || wait == Wait::Failed) {
                    lastError_ = wait == Wait::Interrupted ? PortError::Interrupted
                                                           : posixTransferError(errno);
                    return false;
                }
                if (wait == Wait::Ready && (revents & POLLOUT) == 0) {
                    lastError_ = PortError::Lost;  // hung up, or the device is gone
                    return false;
                }
                continue;
            }
            lastError_ = posixTransferError(errno);
            return false;
        }
        return true;
    }

    bool drainOutput(PortHandle port, uint32_t timeoutMs) override {
        const int fd = static_cast<int>(port);
        const uint64_t deadline = monotonicMs() + timeoutMs;
        while (true) {
            int queued = 0;
            if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
                // No count to watch: the driver's own wait, which a signal ends.
                if (::tcdrain(fd) == 0) {
                    return true;
                }
                lastError_ = errno == EINTR ? PortError::Interrupted : posixTransferError(errno);
                return false;
            }
            if (queued == 0) {
                return true;
            }
            if (monotonicMs() >= deadline) {
                lastError_ = PortError::Stalled;
                return false;
            }
            // What is left goes out at the line's pace: look again shortly.
            short revents = 0;
            const Wait wait = waitFor(wakeDescriptor(), 0, 10, revents);
            if (wait == Wait::Interrupted) {
                lastError_ = PortError::Interrupted;
                return false;
            }
        }
    }

    PortError lastPortError() const override { return lastError_; }

    bool isOwnTerminal(int comNumber) override {
        const std::string device = catalogue_.portDevice(comNumber);
        struct stat target {};
        if (device.empty() || ::stat(device.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) {
            return false;
        }
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            struct stat own {};
            if (::isatty(fd) != 0 && ::fstat(fd, &own) == 0 && own.st_rdev == target.st_rdev) {
                return true;
            }
        }
        const int controlling = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (controlling >= 0) {
            struct stat own {};
            const bool same = ::fstat(controlling, &own) == 0 && own.st_rdev == target.st_rdev;
            ::close(controlling);
            return same;
        }
        return false;
    }

    bool closePort(PortHandle port) override {
        const int fd = static_cast<int>(port);
        timeouts_.erase(fd);
        closeExclusive(fd);
        return true;
    }

  private:
    PortCatalogueFacet& catalogue_;  // the devices behind the COM numbers
    std::map<int, ComPortTimeouts> timeouts_;
    PortError lastError_ = PortError::None;
};

}  // namespace

std::unique_ptr<SerialPortFacet> makeSerialPort(PortCatalogueFacet& catalogue) {
    return std::make_unique<PosixSerialPort>(catalogue);
}

}  // namespace posix
}  // namespace tessaril
