// SPDX-License-Identifier: Apache-2.0
// The POSIX (Linux) platform: serial ports through termios, the terminal as
// console, child processes through posix_spawn (a child's handle is its
// process id, which is also its group's).
//
// COM n is the n-th serial device that exists when the tool starts, counted
// /dev/ttyUSB*, then /dev/ttyACM*, then /dev/ttyS*, numerically within each.
// A ttyS with no UART behind it is no port and takes no number: the kernel makes
// ttyS0 to ttyS31 whether or not the machine has those UARTs, so COM1 is the
// first port a person can use. A device named on the command line joins the
// list after them.

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PortIdentity.h"
#include "platform/PosixErrors.h"
#include "platform/ReadDeadline.h"
#include "platform/TermiosSpeeds.h"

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

namespace {

using Clock = std::chrono::steady_clock;

uint64_t monotonicMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

// How long a blocked write waits before it tries again.
constexpr uint64_t kWriteSliceMs = 500;

// The self-pipe of the interruption handlers: a byte in it wakes every wait of
// the tool, so a Ctrl-C never waits for a time-out to run out.
int gWakeRead = -1;
int gWakeWrite = -1;

// Puts a wake-up byte in the self-pipe; safe in a signal handler. A pipe too
// full to take it (it does not block) already holds bytes that wake every
// wait, so that byte is not needed; only a write cut short by another signal
// is tried again.
void wakeWaits() {
    const char byte = '!';
    while (::write(gWakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Takes one key press from standard input, when `waitForKey` has seen one
// waiting; which key it was does not matter. The end of the input or an error
// leaves no key to take. A read cut short by a signal is tried again unless
// that signal stops the run.
void takeKey() {
    char key = 0;
    while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR && !stopRequested()) {
    }
}

void onInterruption(int signal) {
    const int saved = errno;
    if (signal == SIGTERM) {
        // A stop asked by the system or a supervisor, not by a key: no warning
        // and no second chance, even mid-transfer.
        noteTermination();
    } else {
        noteInterruption();
    }
    if (gWakeWrite >= 0) {
        wakeWaits();
    }
    errno = saved;
}

// Empties the self-pipe; true when the run is to stop.
bool interruptionArrived() {
    char bytes[64];
    while (gWakeRead >= 0 && ::read(gWakeRead, bytes, sizeof bytes) > 0) {
    }
    return stopRequested();
}

enum class Wait { Ready, TimedOut, Interrupted, Woken, Failed };

// Waits up to `timeoutMs` (-1: no bound) for `events` on `fd`, or for the
// operator to stop the run. `revents` gets what the descriptor reported.
// With `wakeOnAny`, any interruption that comes during the wait ends it
// (Woken), even one that does not stop the run: a sleep lets its caller answer
// it at once. A stop asked before such a wait does not cut it short, so a
// caller that keeps sleeping once stopped (a parent waiting for its children)
// still sleeps.
Wait waitFor(int fd, short events, int timeoutMs, short& revents, bool wakeOnAny = false) {
    const uint64_t deadline =
        timeoutMs < 0 ? UINT64_MAX : monotonicMs() + static_cast<uint64_t>(timeoutMs);
    while (true) {
        if (!wakeOnAny && stopRequested()) {
            return Wait::Interrupted;
        }
        int waitMs = -1;
        if (deadline != UINT64_MAX) {
            const uint64_t now = monotonicMs();
            waitMs = now >= deadline
                         ? 0
                         : static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX));
        }
        pollfd pending[2] = {{fd, events, 0}, {gWakeRead, POLLIN, 0}};
        const int ready = ::poll(pending, 2, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::Failed;
        }
        if ((pending[1].revents & POLLIN) != 0) {
            if (interruptionArrived()) {
                return Wait::Interrupted;
            }
            if (wakeOnAny) {
                return Wait::Woken;
            }
        }
        revents = pending[0].revents;
        if (revents != 0) {
            return Wait::Ready;
        }
        if (waitMs == 0) {
            return Wait::TimedOut;
        }
    }
}

constexpr const char* kSysfs = "/sys";

// True when a UART answers for ttyS `name`. The kernel says so in sysfs (the
// port's type, 0 for none); without sysfs the port itself is asked, which opens
// it, so that comes second.
bool uartPresent(const std::string& name) {
    switch (sysfsUartPresence(kSysfs, name)) {
        case UartPresence::Present:
            return true;
        case UartPresence::Absent:
            return false;
        case UartPresence::Unknown:
            break;
    }
    const std::string device = "/dev/" + name;
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return true;  // busy, forbidden, gone: the listing says which
    }
    serial_struct serial{};
    const bool unknown = ::ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.type == PORT_UNKNOWN;
    ::close(fd);
    return !unknown;
}

// Who is behind `device`: sysfs knows the tty by the name of the device node,
// reached through any links (/dev/serial/by-id/...).
PortIdentity identityOf(const std::string& device) {
    char resolved[PATH_MAX];
    if (::realpath(device.c_str(), resolved) == nullptr) {
        return {};
    }
    const char* slash = std::strrchr(resolved, '/');
    return sysfsPortIdentity(kSysfs, slash == nullptr ? resolved : slash + 1);
}

std::vector<std::string> serialDevices() {
    static const char* const kGroups[] = {"ttyUSB", "ttyACM", "ttyS"};
    std::vector<std::string> devices;
    for (const char* group : kGroups) {
        std::vector<std::pair<long, std::string>> found;
        DIR* dir = opendir("/dev");
        if (dir == nullptr) {
            break;
        }
        const size_t prefixLength = std::strlen(group);
        while (const dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strncmp(name, group, prefixLength) != 0 || name[prefixLength] == '\0') {
                continue;
            }
            char* end = nullptr;
            const long index = std::strtol(name + prefixLength, &end, 10);
            const bool isUart = std::strcmp(group, "ttyS") == 0;
            if (*end == '\0' && index >= 0 && (!isUart || uartPresent(name))) {
                found.emplace_back(index, std::string("/dev/") + name);
            }
        }
        closedir(dir);
        std::sort(found.begin(), found.end());
        for (auto& device : found) {
            devices.push_back(std::move(device.second));
        }
    }
    return devices;
}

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

// A child started by startProcess, as long as it has not been released.
struct Child {
    int output = -1;  // the read end of its standard output
    bool outputEnded = false;
    bool reaped = false;
    int status = 0;
};

// Takes the child's status if it has ended; a child is reaped once only, so its
// process id is never mistaken for another's.
bool reap(pid_t pid, Child& child, int options) {
    if (child.reaped) {
        return true;
    }
    int raw = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid, &raw, options);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return false;
    }
    child.reaped = true;
    if (got < 0) {
        child.status = -1;  // reaped by someone else (SIGCHLD ignored): no status kept
    } else {
        child.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return true;
}

// The child's whole group: a shell run as the child takes its own children
// with it, and none of them is left holding the output pipe open.
void signalGroup(pid_t pid, const Child& child, int signal) {
    if (!child.reaped) {
        ::kill(-pid, signal);
    }
}

void closeExclusive(int fd) {
    // The exclusive flag outlives the descriptor on Linux: clear it, or only
    // root could open the port afterwards.
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

class PosixPlatform final : public Platform {
  public:
    PosixPlatform() : devices_(serialDevices()) {}

    PortHandle openPort(int comNumber) override {
        const std::string* device = deviceFor(comNumber);
        if (device == nullptr) {
            errno = ENOENT;
            lastError_ = PortError::Missing;
            return kNoPort;
        }
        const int fd = openExclusive(*device);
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
            const Wait wait = waitFor(gWakeRead, 0, 10, revents);
            if (wait == Wait::Interrupted) {
                lastError_ = PortError::Interrupted;
                return false;
            }
        }
    }

    PortError lastPortError() const override { return lastError_; }

    bool isOwnTerminal(int comNumber) override {
        const std::string* device = deviceFor(comNumber);
        struct stat target {};
        if (device == nullptr || ::stat(device->c_str(), &target) != 0 ||
            !S_ISCHR(target.st_mode)) {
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

    std::vector<PortStatus> listPorts() override {
        // An adapter plugged in since the last look (a station watches for
        // them) is numbered after the ports already known: a number once
        // given keeps naming its device for as long as the tool runs.
        for (std::string& device : serialDevices()) {
            if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) {
                devices_.push_back(std::move(device));
            }
        }
        std::vector<PortStatus> ports;
        for (size_t index = 0; index < devices_.size(); ++index) {
            PortStatus status;
            status.number = static_cast<int>(index + 1);
            status.device = devices_[index];
            status.identity = identityOf(devices_[index]);
            const int fd = openExclusive(devices_[index]);
            if (fd >= 0) {
                closeExclusive(fd);
                status.state = PortStatus::State::Free;
            } else {
                const int error = errno;
                status.detail = std::strerror(error);
                if (error == EBUSY) {
                    status.state = PortStatus::State::Busy;
                } else if (error == EACCES || error == EPERM) {
                    status.state = PortStatus::State::PermissionDenied;
                } else if (error == ENOENT) {
                    status.state = PortStatus::State::Missing;
                } else {
                    status.state = PortStatus::State::Error;
                }
            }
            ports.push_back(std::move(status));
        }
        return ports;
    }

    PortIdentity portIdentity(int comNumber) override {
        const std::string* device = deviceFor(comNumber);
        return device == nullptr ? PortIdentity{} : identityOf(*device);
    }

    int portNumberForDevice(const std::string& device) override {
        if (!device.empty() && device.find_first_not_of("0123456789") == std::string::npos) {
            return comNumberFromDigits(device);
        }
        for (size_t index = 0; index < devices_.size(); ++index) {
            if (devices_[index] == device) {
                return static_cast<int>(index + 1);
            }
        }
        if (::access(device.c_str(), F_OK) != 0) {
            return 0;
        }
        devices_.push_back(device);
        return static_cast<int>(devices_.size());
    }

    std::string portDevice(int comNumber) override {
        const std::string* device = deviceFor(comNumber);
        return device == nullptr ? std::string() : *device;
    }

    void writeConsole(const char* text, size_t length) override {
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
    }

    void writeConsoleError(const char* text, size_t length) override {
        writeConsoleStream(stderr, text, length, errorStreamFailure_);
    }

    std::string consoleErrorWriteFailure() override { return errorStreamFailure_; }

    bool consoleIsTerminal(ConsoleStream stream) override {
        return ::isatty(stream == ConsoleStream::Error ? STDERR_FILENO : STDOUT_FILENO) != 0;
    }

    bool readConsoleLine(std::string& line) override {
        // Byte by byte, unbuffered: what follows the line stays in the terminal or
        // pipe for the next read, the exit prompt's key included.
        line.clear();
        char c = 0;
        while (true) {
            short revents = 0;
            if (waitFor(STDIN_FILENO, POLLIN, -1, revents) != Wait::Ready) {
                return false;  // stopped by the operator, or no console left
            }
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                return !line.empty();
            }
            if (c == '\n') {
                return true;
            }
            line.push_back(c);
        }
    }

    void waitForKey() override {
        if (::isatty(STDIN_FILENO) == 0) {
            // No terminal: take a key that is already waiting, never block.
            pollfd pending{STDIN_FILENO, POLLIN, 0};
            if (::poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) != 0) {
                takeKey();
            }
            return;
        }
        termios saved{};
        if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
            return;
        }
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        // However the wait ends (a key, Ctrl-C, the terminal gone), the terminal
        // gets its echo back.
        short revents = 0;
        if (waitFor(STDIN_FILENO, POLLIN, -1, revents) == Wait::Ready) {
            takeKey();
        }
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }

    void sleepMs(uint32_t milliseconds) override {
        short revents = 0;
        (void)waitFor(gWakeRead, 0, static_cast<int>(milliseconds), revents, true);
    }

    uint64_t nowMs() override { return monotonicMs(); }

    void watchInterruptions() override {
        if (gWakeRead < 0) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
                gWakeRead = ends[0];
                gWakeWrite = ends[1];
            }
        }
        struct sigaction action {};
        action.sa_handler = onInterruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no restart: a blocked call returns and looks at the count
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        // A console that goes away (a closed terminal, a dropped session, a closed
        // pipe on standard output) must not end an update under way: its writes
        // simply fail from then on.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGHUP, &ignore, nullptr);
        ::sigaction(SIGPIPE, &ignore, nullptr);
    }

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

    std::string hostName() override {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0) {
            return "";
        }
        return name;
    }

    ProcessHandle startProcess(const std::vector<std::string>& argv,
                               const std::string& errorPath) override {
        if (argv.empty()) {
            return kNoProcess;
        }
        // Close-on-exec: no other child may hold this pipe's ends, or its output
        // would never end. Only the read end is non-blocking: the child's writes
        // wait for room as usual.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return kNoProcess;
        }
        if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            return kNoProcess;
        }
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        const char* errorFile = errorPath.empty() ? "/dev/null" : errorPath.c_str();
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile,
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Descriptors that others opened without close-on-exec (a library's
        // files, an inherited one) stay out of the child as well.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        // Its own group: a Ctrl-C at the terminal reaches this process only.
        // What this process ignores or blocks once it watches interruptions is
        // the child's to decide anew.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            sigaddset(&defaults, number);
        }
        sigset_t mask;
        sigemptyset(&mask);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &mask);

        std::vector<std::string> texts = argv;
        std::vector<char*> arguments;
        arguments.reserve(texts.size() + 1);
        for (std::string& text : texts) {
            arguments.push_back(text.data());
        }
        arguments.push_back(nullptr);
        pid_t pid = -1;
        // glibc reports a program that cannot be run, or a file action that
        // fails, here rather than through the child's status.
        const int failed =
            ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, arguments.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(ends[1]);
        if (failed != 0) {
            ::close(ends[0]);
            errno = failed;
            return kNoProcess;
        }
        // A process id the system has handed out again, of a child never released.
        Child& child = children_[pid];
        if (child.output >= 0) {
            ::close(child.output);
        }
        child = Child{};
        child.output = ends[0];
        return pid;
    }

    bool readProcessOutput(ProcessHandle process, std::string& output) override {
        Child* child = childOf(process);
        if (child == nullptr || child->outputEnded) {
            return false;
        }
        char bytes[65536];
        while (true) {
            const ssize_t got = ::read(child->output, bytes, sizeof bytes);
            if (got > 0) {
                output.append(bytes, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && errno == EAGAIN && !child->reaped) {
                return true;
            }
            // The end of the pipe, an error, or a child gone whose own children
            // still hold the pipe: all it wrote before it ended has been read.
            child->outputEnded = true;
            return false;
        }
    }

    bool processEnded(ProcessHandle process, int& status) override {
        Child* child = childOf(process);
        if (child == nullptr || !reap(static_cast<pid_t>(process), *child, WNOHANG)) {
            return false;
        }
        status = child->status;
        return true;
    }

    void interruptProcess(ProcessHandle process) override {
        if (const Child* child = childOf(process)) {
            signalGroup(static_cast<pid_t>(process), *child, SIGINT);
        }
    }

    void terminateProcess(ProcessHandle process) override {
        if (const Child* child = childOf(process)) {
            signalGroup(static_cast<pid_t>(process), *child, SIGTERM);
        }
    }

    long ownProcessId() override { return static_cast<long>(::getpid()); }

    void stopWithParent(long parent) override {
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
        // The parent may have gone before the signal was asked for.
        if (static_cast<long>(::getppid()) != parent) {
            ::raise(SIGTERM);
        }
    }

    void killProcess(ProcessHandle process) override {
        if (const Child* child = childOf(process)) {
            signalGroup(static_cast<pid_t>(process), *child, SIGKILL);
        }
    }

    void releaseProcess(ProcessHandle process) override {
        Child* child = childOf(process);
        if (child == nullptr) {
            return;
        }
        const auto pid = static_cast<pid_t>(process);
        if (!reap(pid, *child, WNOHANG)) {
            signalGroup(pid, *child, SIGKILL);
            reap(pid, *child, 0);
        }
        ::close(child->output);
        children_.erase(pid);
    }

    std::string ownProgramPath() override {
        std::string path(256, '\0');
        while (true) {
            const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
            if (length < 0) {
                return std::string();
            }
            if (static_cast<size_t>(length) < path.size()) {
                path.resize(static_cast<size_t>(length));
                return path;
            }
            path.resize(path.size() * 2);  // it may have been cut short
        }
    }

  private:
    // Children are known by their process id.
    Child* childOf(ProcessHandle process) {
        const auto found = children_.find(static_cast<pid_t>(process));
        return found == children_.end() ? nullptr : &found->second;
    }

    const std::string* deviceFor(int comNumber) const {
        if (comNumber < 1 || static_cast<size_t>(comNumber) > devices_.size()) {
            return nullptr;
        }
        return &devices_[static_cast<size_t>(comNumber) - 1];
    }

    std::vector<std::string> devices_;
    std::map<int, ComPortTimeouts> timeouts_;
    PortError lastError_ = PortError::None;
    std::map<pid_t, Child> children_;
    std::string errorStreamFailure_;
};

}  // namespace

Platform& nativePlatform() {
    static PosixPlatform instance;
    return instance;
}

}  // namespace tessaril
