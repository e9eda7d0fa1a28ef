// The POSIX (Linux) platform: serial ports through termios, the terminal as console.
//
// COM n is the n-th serial device that exists when the tool starts, counted
// /dev/ttyUSB*, then /dev/ttyACM*, then /dev/ttyS*, numerically within each.
// A device named on the command line joins the list after them.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace tessaril {
namespace {

using Clock = std::chrono::steady_clock;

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
            if (*end == '\0' && index >= 0) {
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

speed_t speedFor(uint32_t baudRate, bool& known) {
    struct Rate {
        uint32_t rate;
        speed_t speed;
    };
    static const Rate kRates[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},
        {150, B150},       {200, B200},       {300, B300},       {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1500000, B1500000},
        {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
    };
    for (const Rate& entry : kRates) {
        if (entry.rate == baudRate) {
            known = true;
            return entry.speed;
        }
    }
    known = false;
    return B0;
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
            return kNoPort;
        }
        const int fd = openExclusive(*device);
        if (fd < 0) {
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
            return false;
        }
        found->second = timeouts;
        return true;
    }

    bool applyLineSettings(PortHandle port, const ComPortDcb& dcb) override {
        const int fd = static_cast<int>(port);
        bool known = false;
        const speed_t speed = speedFor(dcb.BaudRate, known);
        termios settings{};
        if (!known || ::tcgetattr(fd, &settings) != 0) {
            return false;
        }
        ::cfmakeraw(&settings);
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
        settings.c_cflag |= CS8 | CLOCAL | CREAD;
        if (dcb.fOutxCtsFlow != 0) {
            settings.c_cflag |= CRTSCTS;
        }
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
        if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0 ||
            ::tcsetattr(fd, TCSANOW, &settings) != 0) {
            return false;
        }
        // Some drivers take a rate they cannot run at without a word: read it back.
        termios applied{};
        if (::tcgetattr(fd, &applied) != 0 || ::cfgetospeed(&applied) != speed) {
            return false;
        }
        // Modem lines up; a pseudo-terminal has none, which does not matter.
        int lines = TIOCM_DTR | TIOCM_RTS;
        ::ioctl(fd, TIOCMBIS, &lines);
        return true;
    }

    bool purge(PortHandle port) override { return ::tcflush(static_cast<int>(port), TCIOFLUSH) == 0; }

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
            return false;
        }
        const ComPortTimeouts& timeouts = found->second;
        const auto start = Clock::now();
        const uint64_t totalMs = static_cast<uint64_t>(timeouts.ReadTotalTimeoutMultiplier) * count +
                                 timeouts.ReadTotalTimeoutConstant;
        const bool hasTotal = totalMs > 0;
        const auto totalDeadline = start + std::chrono::milliseconds(totalMs);
        auto intervalDeadline = Clock::time_point::max();
        auto* bytes = static_cast<uint8_t*>(buffer);
        while (*bytesRead < count) {
            auto deadline = hasTotal ? totalDeadline : Clock::time_point::max();
            deadline = std::min(deadline, intervalDeadline);
            int waitMs = -1;
            if (deadline != Clock::time_point::max()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    break;
                }
                waitMs = static_cast<int>(left.count());
            }
            pollfd pending{fd, POLLIN, 0};
            const int ready = ::poll(&pending, 1, waitMs);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (ready == 0) {
                continue;  // the deadline is checked above
            }
            const ssize_t got = ::read(fd, bytes + *bytesRead, count - *bytesRead);
            if (got > 0) {
                *bytesRead += static_cast<uint32_t>(got);
                if (timeouts.ReadIntervalTimeout > 0) {
                    intervalDeadline = Clock::now() + std::chrono::milliseconds(timeouts.ReadIntervalTimeout);
                }
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            return false;  // the line is gone (hang-up) or broken
        }
        return true;
    }

    bool write(PortHandle port, const void* buffer, uint32_t count, uint32_t* bytesWritten) override {
        *bytesWritten = 0;
        const int fd = static_cast<int>(port);
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        while (*bytesWritten < count) {
            const ssize_t put = ::write(fd, bytes + *bytesWritten, count - *bytesWritten);
            if (put > 0) {
                *bytesWritten += static_cast<uint32_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0 && errno == EAGAIN) {
                // Writes never time out: wait until the line takes more.
                pollfd pending{fd, POLLOUT, 0};
                if (::poll(&pending, 1, -1) < 0 && errno != EINTR) {
                    return false;
                }
                if ((pending.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                    return false;
                }
                continue;
            }
            return false;
        }
        return true;
    }

    bool closePort(PortHandle port) override {
        const int fd = static_cast<int>(port);
        timeouts_.erase(fd);
        closeExclusive(fd);
        return true;
    }

    std::vector<PortStatus> listPorts() override {
        std::vector<PortStatus> ports;
        for (size_t index = 0; index < devices_.size(); ++index) {
            PortStatus status;
            status.number = static_cast<int>(index + 1);
            status.device = devices_[index];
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

    int portNumberForDevice(const std::string& device) override {
        if (!device.empty() && device.find_first_not_of("0123456789") == std::string::npos) {
            return device.size() <= 8 ? std::atoi(device.c_str()) : 0;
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

    void writeConsole(const char* text, size_t length) override {
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
    }

    bool readConsoleLine(std::string& line) override {
        // Byte by byte, unbuffered: what follows the line stays in the terminal or
        // pipe for the next read, the exit prompt's key included.
        line.clear();
        char c = 0;
        while (true) {
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got < 0 && errno == EINTR) {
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
                char key = 0;
                (void)::read(STDIN_FILENO, &key, 1);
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
        char key = 0;
        (void)::read(STDIN_FILENO, &key, 1);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }

    void sleepMs(uint32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    bool replaceFile(const char* from, const char* to) override {
        return std::rename(from, to) == 0;  // atomic on POSIX
    }

private:
    const std::string* deviceFor(int comNumber) const {
        if (comNumber < 1 || static_cast<size_t>(comNumber) > devices_.size()) {
            return nullptr;
        }
        return &devices_[static_cast<size_t>(comNumber) - 1];
    }

    std::vector<std::string> devices_;
    std::map<int, ComPortTimeouts> timeouts_;
};

}  // namespace

Platform& nativePlatform() {
    static PosixPlatform instance;
    return instance;
}

}  // namespace tessaril
