// SPDX-License-Identifier: Apache-2.0
#include "platform/PortIdentity.h"

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/PrintableText.h"

namespace tessaril {

namespace {

namespace fs = std::filesystem;

// A sysfs attribute's value without its line end; empty when it cannot be read.
std::string readAttribute(const fs::path& file) {
    std::ifstream in(file);
    std::string value;
    // An empty file fails here too, since getline finds nothing to read, so callers can't tell an
    // empty attribute from a missing one. Only the first line is ever taken.
    if (!in || !std::getline(in, value)) {
        return "";
    }
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())) != 0) {
        value.pop_back();
    }
    return value;
}

// The error_code overload keeps a path that can't be examined from throwing; it counts as not
// there.
bool isThere(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The name of the driver that serves the sysfs device at `device`; empty when
// none. Since Linux 6.5 a UART's tty hangs below the serial core's own "port"
// and "ctrl" devices: the driver that counts is the one above them.
std::string driverOf(const fs::path& device) {
    fs::path at = device;
    // Three levels are enough for the serial core's case: the "port" device, the "ctrl" device
    // above it, then the hardware device whose driver is wanted.
    for (int depth = 0; depth < 3; ++depth) {
        std::error_code error;
        const fs::path target = fs::read_symlink(at / "driver", error);
        // A level without a driver link ends the search with an empty name; the parents are not
        // tried, so a bus or hub driver further up is never reported as the tty's.
        if (error) {
            return "";
        }
        // The link's text is enough and need not be resolved: in
        // "../../../bus/usb-serial/drivers/ftdi_sio" the folder two above the last name is the
        // bus, "usb-serial", and the last name is the driver.
        if (target.parent_path().parent_path().filename() != "serial-base") {
            return target.filename().string();
        }
        at = at.parent_path();
    }
    return "";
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

// The four hex digits right after `key` in `upper` (an id in upper case); empty
// when `key` is not there or is not followed by four hex digits.
std::string hexAfter(const std::string& upper, const char* key) {
    const std::string wanted(key);
    for (size_t at = upper.find(wanted); at != std::string::npos; at = upper.find(wanted, at + 1)) {
        const size_t start = at + wanted.size();
        // The subtraction can't wrap, because find matched the whole key before `start`. Any later
        // match would have even fewer characters behind it, so the search stops.
        if (upper.size() - start < 4) {
            break;
        }
        bool hex = true;
        for (size_t i = start; i < start + 4; ++i) {
            hex = hex && std::isxdigit(static_cast<unsigned char>(upper[i])) != 0;
        }
        // A fifth hex digit means the number is longer than an id: "VID_0403&" and "VID_0403+"
        // pass, "VID_04031" does not, and the loop looks for the next occurrence of the key.
        const bool ends = upper.size() == start + 4 ||
                          std::isxdigit(static_cast<unsigned char>(upper[start + 4])) == 0;
        if (hex && ends) {
            return lowerCase(upper.substr(start, 4));
        }
    }
    return "";
}

// The parts of an instance id between its backslashes.
std::vector<std::string> idParts(const std::string& id) {
    // Starting with one part keeps back() valid from the first character. Empty parts are kept, so
    // an id ending in a backslash has an empty last part.
    std::vector<std::string> parts(1);
    for (const char c : id) {
        if (c == '\\') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

}  // namespace

PortIdentity sysfsPortIdentity(const std::string& sysfsRoot, const std::string& name) {
    PortIdentity identity;
    std::error_code error;
    // Root and device are both made canonical, so that the climb below follows the real device
    // tree rather than the class links and can recognise the root by comparing paths.
    const fs::path root = fs::canonical(sysfsRoot, error);
    if (error) {
        return identity;
    }
    // class/tty/<name>/device links to the device the tty belongs to: a
    // usb-serial port (ttyUSB), a USB interface (ttyACM), a platform or PNP
    // device (ttyS). Virtual terminals have none.
    const fs::path device = fs::canonical(root / "class" / "tty" / name / "device", error);
    if (error) {
        return identity;
    }
    identity.driver = driverOf(device);
    // Up the tree from the tty's device: the USB interface is the first folder
    // with an interface number, and the USB device is its parent.
    for (fs::path at = device; at != root && at.has_relative_path() && at != at.parent_path();
         at = at.parent_path()) {
        // The tty's device is tested first, then its parents. For a device folder
        // ".../1-1.3/1-1.3:1.0/ttyUSB0" the second step finds the interface "1-1.3:1.0", and its
        // parent "1-1.3" holds the ids and strings.
        if (!isThere(at / "bInterfaceNumber")) {
            continue;
        }
        const fs::path usbDevice = at.parent_path();
        if (!isThere(usbDevice / "idVendor")) {
            break;
        }
        identity.usb = true;
        identity.vendorId = lowerCase(readAttribute(usbDevice / "idVendor"));
        identity.productId = lowerCase(readAttribute(usbDevice / "idProduct"));
        identity.manufacturer = readAttribute(usbDevice / "manufacturer");
        identity.product = readAttribute(usbDevice / "product");
        identity.serialNumber = readAttribute(usbDevice / "serial");
        identity.location = at.filename().string();
        // The tty's own device may have no driver link; the interface's driver then stands in.
        if (identity.driver.empty()) {
            identity.driver = driverOf(at);
        }
        break;
    }
    return identity;
}

UartPresence sysfsUartPresence(const std::string& sysfsRoot, const std::string& name) {
    const std::string type = readAttribute(fs::path(sysfsRoot) / "class" / "tty" / name / "type");
    // The text is checked digit by digit and never converted, so a long number can't overflow. An
    // unreadable attribute arrives here as empty text.
    if (type.empty() || type.find_first_not_of("0123456789") != std::string::npos) {
        return UartPresence::Unknown;
    }
    return type.find_first_not_of('0') == std::string::npos ? UartPresence::Absent
                                                            : UartPresence::Present;
}

bool usbIdsFromDeviceId(const std::string& id, std::string& vendorId, std::string& productId) {
    const std::string upper = upperCase(id);
    const std::string vendor = hexAfter(upper, "VID_");
    const std::string product = hexAfter(upper, "PID_");
    // Both ids are found before either output is written, which is what leaves the caller's
    // strings untouched on failure.
    if (vendor.empty() || product.empty()) {
        return false;
    }
    vendorId = vendor;
    productId = product;
    return true;
}

bool isUsbDeviceInstanceId(const std::string& instanceId) {
    const std::vector<std::string> parts = idParts(upperCase(instanceId));
    // The comparison runs on an upper-case copy, so "usb\..." and "&mi_00" are recognised too. The
    // middle part is not checked for ids here.
    return parts.size() == 3 && parts[0] == "USB" && !parts[1].empty() && !parts[2].empty() &&
           parts[1].find("&MI_") == std::string::npos;
}

std::string serialFromInstanceId(const std::string& instanceId) {
    if (!isUsbDeviceInstanceId(instanceId)) {
        return "";
    }
    // The split uses the id as given, not an upper-case copy, so the serial number keeps its case.
    // Index 2 exists because the check above requires exactly three parts.
    const std::string last = idParts(instanceId)[2];
    return last.find('&') == std::string::npos ? last : std::string();
}

std::string locationFromDeviceStrings(const std::string& paths, const std::string& information) {
    size_t start = 0;
    while (start < paths.size()) {
        size_t end = paths.find('\0', start);
        if (end == std::string::npos) {
            end = paths.size();
        }
        // Empty strings in the list are skipped, so a list holding only NULs falls through to the
        // location information.
        if (end > start) {
            return paths.substr(start, end - start);
        }
        start = end + 1;
    }
    size_t first = 0;
    size_t last = information.size();
    while (first < last && std::isspace(static_cast<unsigned char>(information[first])) != 0) {
        ++first;
    }
    // A NUL left at the end of a registry string is trimmed along with the white space. Text that
    // is all blank ends with `first` equal to `last` and gives an empty result.
    while (last > first && (std::isspace(static_cast<unsigned char>(information[last - 1])) != 0 ||
                            information[last - 1] == '\0')) {
        --last;
    }
    return information.substr(first, last - first);
}

std::string adapterInWords(const PortIdentity& identity, AdapterWords style) {
    if (style == AdapterWords::Short) {
        std::string words = identity.serialNumber;
        if (!identity.location.empty()) {
            words += (words.empty() ? "at " : " at ") + identity.location;
        }
        return printableText(words);
    }
    if (style == AdapterWords::RunLine) {
        // The product name is left out of this form, and the id pair depends on the vendor id
        // alone. With nothing known the result is empty, unlike the full form.
        std::string words = identity.vendorId.empty()
                                ? std::string()
                                : identity.vendorId + ":" + identity.productId + " ";
        words += identity.serialNumber.empty() ? "" : "serial " + identity.serialNumber + " ";
        words += identity.location.empty() ? "" : "at " + identity.location;
        return printableText(words);
    }
    std::string words;
    const auto add = [&words](const std::string& part) {
        if (!part.empty()) {
            words += (words.empty() ? "" : ", ") + part;
        }
    };
    // One known id is enough to show the pair. The product name follows it after a space, as part
    // of the same item; without ids it becomes an item of its own.
    if (!identity.vendorId.empty() || !identity.productId.empty()) {
        words = identity.vendorId + ":" + identity.productId;
        if (!identity.product.empty()) {
            words += " " + identity.product;
        }
    } else {
        add(identity.product);
    }
    if (!identity.serialNumber.empty()) {
        add("serial " + identity.serialNumber);
    }
    if (!identity.location.empty()) {
        add("at " + identity.location);
    }
    // The driver and manufacturer are not consulted, so a built-in port with only a driver name
    // gives "no USB identity".
    return words.empty() ? "no USB identity" : printableText(words);
}

}  // namespace tessaril
