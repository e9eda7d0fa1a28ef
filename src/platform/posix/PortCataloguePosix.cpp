// SPDX-License-Identifier: Apache-2.0
// The POSIX port catalogue.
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
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/PortIdentity.h"
#include "platform/posix/PosixFacets.h"

namespace tessaril::posix {
namespace {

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

class PosixPortCatalogue final : public PortCatalogueFacet {
  public:
    PosixPortCatalogue() : devices_(serialDevices()) {}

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

    bool portIsThere(int comNumber) override {
        const std::string* device = deviceFor(comNumber);
        if (device == nullptr) {
            return false;
        }
        // A device listed when the tool started may have been unplugged since.
        std::error_code error;
        return device->front() != '/' || std::filesystem::exists(*device, error);
    }

  private:
    const std::string* deviceFor(int comNumber) const {
        if (comNumber < 1 || static_cast<size_t>(comNumber) > devices_.size()) {
            return nullptr;
        }
        return &devices_[static_cast<size_t>(comNumber) - 1];
    }

    std::vector<std::string> devices_;
};

}  // namespace

std::unique_ptr<PortCatalogueFacet> makePortCatalogue() {
    return std::make_unique<PosixPortCatalogue>();
}

}  // namespace tessaril::posix
