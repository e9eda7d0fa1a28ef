// SPDX-License-Identifier: Apache-2.0
// Who stands behind a port, as the system publishes it: the text of a USB
// adapter's sysfs attributes (whatever its maker wrote into its strings, and
// a tty's UART type), and the device manager's strings on Windows (hardware
// and instance ids, location paths and information).
//
// The sysfs side reads a made-up tree in a temporary folder, laid out once as
// Linux lays out an FTDI adapter at socket 1-1.3; each input rewrites its
// attribute files. The input: parts separated by 0x1E, in this order: idVendor,
// idProduct, manufacturer, product, serial, the tty's type, a hardware or
// instance id, the location paths (strings ended by NULs, as the registry
// holds them), the location information. An attribute whose part is missing
// has no file; idVendor's missing makes the device no USB device.
//
// Invariants: a USB device's identity has its ids, its socket and interface
// (1-1.3:1.0) and its driver; each string is its attribute's first line, read
// from the start, without the line end or trailing white space; the ids in
// lower case. The UART type is "absent" only for a number 0, "present" for
// another number. On Windows: ids are found only as four hex digits after
// VID_ and PID_, in any case; a serial number is the last part of a USB
// device's own instance id, never one Windows made up (with '&'); the
// location is the first location path, else the information trimmed.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ScratchFolder.h"
#include "platform/PortIdentity.h"

namespace {

namespace fs = std::filesystem;
using tessaril::PortIdentity;

constexpr const char* kTty = "ttyUSB0";
constexpr const char* kInterface = "1-1.3:1.0";
constexpr const char* kDriver = "ftdi_sio";

enum Part : size_t {
    IdVendor,
    IdProduct,
    Manufacturer,
    Product,
    Serial,
    TtyType,
    DeviceId,
    Paths,
    Info
};
constexpr size_t kParts = 9;

[[noreturn]] void broken(const char* invariant) {
    std::fprintf(stderr, "\nInvariant broken: %s\n", invariant);
    std::abort();
}

std::string gRoot;  // the made-up sysfs
fs::path gUsbDevice;
fs::path gTtyClass;

void removeTree() {
    std::error_code error;
    fs::remove_all(gRoot, error);
}

void layOutTree() {
    gRoot = tessaril::fuzz::scratchPath("fuzz-sysfs");
    removeTree();  // a tree of an earlier process that had this id
    std::atexit(removeTree);
    const fs::path root(gRoot);
    gUsbDevice = root / "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3";
    const fs::path interface = gUsbDevice / kInterface;
    const fs::path port = interface / kTty;
    const fs::path ttyDevice = port / "tty" / kTty;
    fs::create_directories(ttyDevice);
    fs::create_directories(root / "bus/usb/drivers" / kDriver);
    fs::create_directories(root / "bus/usb-serial/drivers" / kDriver);
    fs::create_directories(root / "class/tty");
    std::FILE* number = std::fopen((interface / "bInterfaceNumber").c_str(), "w");
    std::fputs("00\n", number);
    std::fclose(number);
    fs::create_directory_symlink(root / "bus/usb/drivers" / kDriver, interface / "driver");
    fs::create_directory_symlink(root / "bus/usb-serial/drivers" / kDriver, port / "driver");
    fs::create_directory_symlink("../../../" + std::string(kTty), ttyDevice / "device");
    fs::create_directory_symlink(fs::relative(ttyDevice, root / "class/tty"),
                                 root / "class/tty" / kTty);
    gTtyClass = ttyDevice;
}

void putAttribute(const fs::path& file, const std::vector<std::string>& parts, size_t part) {
    if (part >= parts.size()) {
        ::unlink(file.c_str());
        return;
    }
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        std::perror("fuzz_port_identity: an attribute file");
        std::abort();
    }
    std::fwrite(parts[part].data(), 1, parts[part].size(), out);
    std::fclose(out);
}

std::string part(const std::vector<std::string>& parts, size_t index) {
    return index < parts.size() ? parts[index] : std::string();
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string upperCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// True when `value` is what a reader takes from a file holding `content`: its
// first line from the start, without the line end or trailing white space.
bool readsAs(const std::string& value, const std::string& content) {
    if (value.find('\n') != std::string::npos || (!value.empty() && isSpace(value.back())) ||
        content.compare(0, value.size(), value) != 0) {
        return false;
    }
    for (size_t i = value.size(); i < content.size() && content[i] != '\n'; ++i) {
        if (!isSpace(content[i])) {
            return false;
        }
    }
    return true;
}

bool isLowerHexId(const std::string& id) {
    if (id.size() != 4) {
        return false;
    }
    for (const char c : id) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0 ||
            std::isupper(static_cast<unsigned char>(c)) != 0) {
            return false;
        }
    }
    return true;
}

void checkSysfs(const std::vector<std::string>& parts) {
    putAttribute(gUsbDevice / "idVendor", parts, IdVendor);
    putAttribute(gUsbDevice / "idProduct", parts, IdProduct);
    putAttribute(gUsbDevice / "manufacturer", parts, Manufacturer);
    putAttribute(gUsbDevice / "product", parts, Product);
    putAttribute(gUsbDevice / "serial", parts, Serial);
    putAttribute(gTtyClass / "type", parts, TtyType);

    const PortIdentity identity = tessaril::sysfsPortIdentity(gRoot, kTty);
    if (identity.driver != kDriver) {
        broken("a port's driver is the one its port device links to");
    }
    if (parts.size() <= IdVendor) {
        if (identity.usb || !identity.serialNumber.empty() || !identity.location.empty()) {
            broken("a device without idVendor is no USB device and has no USB identity");
        }
    } else {
        if (!identity.usb || identity.location != kInterface) {
            broken("a USB adapter's location is its socket and interface");
        }
        if (identity.vendorId != lowerCase(identity.vendorId) ||
            identity.productId != lowerCase(identity.productId)) {
            broken("the ids are kept in lower case");
        }
        if (!readsAs(identity.vendorId, lowerCase(part(parts, IdVendor))) ||
            !readsAs(identity.productId, lowerCase(part(parts, IdProduct))) ||
            !readsAs(identity.manufacturer, part(parts, Manufacturer)) ||
            !readsAs(identity.product, part(parts, Product)) ||
            !readsAs(identity.serialNumber, part(parts, Serial))) {
            broken(
                "each string is its attribute's first line, without line end or trailing "
                "white space");
        }
    }

    const tessaril::UartPresence presence = tessaril::sysfsUartPresence(gRoot, kTty);
    if (presence != tessaril::UartPresence::Unknown) {
        const std::string type = part(parts, TtyType);
        std::string line = type.substr(0, type.find('\n'));
        while (!line.empty() && isSpace(line.back())) {
            line.pop_back();
        }
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
            broken("a UART's presence is told only by a number");
        }
        const bool zero = line.find_first_not_of('0') == std::string::npos;
        if ((presence == tessaril::UartPresence::Absent) != zero) {
            broken("a UART is absent exactly when its type is 0");
        }
    }
}

void checkUsbIds(const std::string& id) {
    std::string vendor = "keep";
    std::string product = "keep";
    if (!tessaril::usbIdsFromDeviceId(id, vendor, product)) {
        if (vendor != "keep" || product != "keep") {
            broken("ids not found leave the identity as it was");
        }
        return;
    }
    const std::string upper = upperCase(id);
    if (!isLowerHexId(vendor) || !isLowerHexId(product) ||
        upper.find("VID_" + upperCase(vendor)) == std::string::npos ||
        upper.find("PID_" + upperCase(product)) == std::string::npos) {
        broken("ids are the four hex digits after VID_ and PID_, in lower case");
    }
    std::string otherVendor;
    std::string otherProduct;
    if (!tessaril::usbIdsFromDeviceId(lowerCase(id), otherVendor, otherProduct) ||
        otherVendor != vendor || otherProduct != product) {
        broken("an id's case does not change the ids found in it");
    }
}

void checkInstanceId(const std::string& id) {
    const bool usbDevice = tessaril::isUsbDeviceInstanceId(id);
    const std::string serial = tessaril::serialFromInstanceId(id);
    if (usbDevice &&
        (upperCase(id).rfind("USB\\", 0) != 0 || std::count(id.begin(), id.end(), '\\') != 2)) {
        broken("a USB device's instance id is USB\\<ids>\\<instance>");
    }
    if (!serial.empty() &&
        (!usbDevice || serial.find_first_of("&\\") != std::string::npos ||
         id.size() <= serial.size() ||
         id.compare(id.size() - serial.size() - 1, std::string::npos, "\\" + serial) != 0)) {
        broken("a serial number is the last part of a USB device's instance id, without '&'");
    }
    if (tessaril::isUsbDeviceInstanceId(lowerCase(id)) != usbDevice) {
        broken("an instance id's case does not change what it names");
    }
}

void checkLocation(const std::string& paths, const std::string& information) {
    const std::string location = tessaril::locationFromDeviceStrings(paths, information);
    const size_t first = paths.find_first_not_of('\0');
    if (first != std::string::npos) {
        if (location != paths.substr(first, paths.find('\0', first) - first)) {
            broken("the location is the first location path");
        }
        return;
    }
    if (!location.empty() && (isSpace(location.front()) || isSpace(location.back()))) {
        broken("the location information is trimmed");
    }
    if (information.find(location) == std::string::npos) {
        broken("the location is taken from the location information");
    }
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// A C string, as the device manager hands its ids and information over.
std::string upToNul(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    layOutTree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts =
        split(std::string(reinterpret_cast<const char*>(data), size), '\x1E');
    if (parts.size() > kParts) {
        parts.resize(kParts);
    }
    if (size == 0) {
        parts.clear();  // no attribute at all
    }
    checkSysfs(parts);
    const std::string id = upToNul(part(parts, DeviceId));
    checkUsbIds(id);
    checkInstanceId(id);
    checkLocation(part(parts, Paths), upToNul(part(parts, Info)));
    return 0;
}
