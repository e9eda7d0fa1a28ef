// SPDX-License-Identifier: Apache-2.0
#include "units/PortSelectors.h"

#include <cctype>
#include <string>
#include <vector>

#include "platform/PrintableText.h"

namespace units {

namespace {

// The colon is part of each prefix, and the comparison is case-sensitive: "USB-SN:A1" is not taken
// for a selector.
constexpr const char* kSerialPrefix = "usb-sn:";
constexpr const char* kLocationPrefix = "usb-path:";
constexpr const char* kUsbIdPrefix = "usb-id:";

// With position 0, rfind can match at the very start only, and does not search the rest of the
// text.
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Four hex digits in lower case, as the identity record keeps them; empty
// when `text` is not four hex digits.
std::string hexId(const std::string& text) {
    // A shorter id is refused rather than padded: "403" does not become "0403".
    if (text.size() != 4) {
        return "";
    }
    std::string lower;
    for (const char c : text) {
        // The cast matters: isxdigit and tolower are undefined for negative values, which a plain
        // char above 127 can have.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isxdigit(byte) == 0) {
            return "";
        }
        lower += static_cast<char>(std::tolower(byte));
    }
    return lower;
}

// Unlike hexId this checks nothing, so an id of any length or content comes back merely
// lower-cased.
std::string lowered(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

}  // namespace

// Has to know the same prefixes as parseSelector: namePort hands over only text accepted here, and
// reads the rest as a number or device.
bool looksLikeSelector(const std::string& text) {
    return startsWith(text, kSerialPrefix) || startsWith(text, kLocationPrefix) ||
           startsWith(text, kUsbIdPrefix);
}

// The selector is reset first, so nothing of an earlier reading survives in it. `problem` is
// written on failure only; clearing it beforehand is the caller's part.
bool parseSelector(const std::string& text, PortSelector& selector, std::string& problem) {
    selector = PortSelector{};
    selector.given = text;
    if (startsWith(text, kSerialPrefix)) {
        selector.kind = PortSelector::Kind::SerialNumber;
        selector.value = text.substr(std::string(kSerialPrefix).size());
        if (selector.value.empty()) {
            problem = text + ": give the adapter's USB serial number after usb-sn:";
            return false;
        }
        return true;
    }
    if (startsWith(text, kLocationPrefix)) {
        selector.kind = PortSelector::Kind::Location;
        selector.value = text.substr(std::string(kLocationPrefix).size());
        if (selector.value.empty()) {
            problem = text + ": give the socket after usb-path:, as --list-ports prints it";
            return false;
        }
        return true;
    }
    if (startsWith(text, kUsbIdPrefix)) {
        selector.kind = PortSelector::Kind::UsbId;
        const std::string ids = text.substr(std::string(kUsbIdPrefix).size());
        // The first colon splits the ids: "0403:6001" gives "0403" and "6001". In "0403:6001:1"
        // the second half is "6001:1", six characters, which hexId turns into an empty string.
        // Without a colon both ids stay empty, and the check below refuses either case.
        const size_t colon = ids.find(':');
        if (colon != std::string::npos) {
            selector.vendorId = hexId(ids.substr(0, colon));
            selector.productId = hexId(ids.substr(colon + 1));
        }
        if (selector.vendorId.empty() || selector.productId.empty()) {
            problem = text +
                      ": write usb-id:VVVV:PPPP, the vendor and product ids in four hex "
                      "digits each, such as usb-id:0403:6001";
            return false;
        }
        return true;
    }
    problem = text + ": not a port selector (usb-sn:, usb-path:, usb-id:)";
    return false;
}

bool selectorMatches(const PortSelector& selector, const tessaril::PortIdentity& identity) {
    switch (selector.kind) {
        case PortSelector::Kind::SerialNumber:
            // The empty test keeps a port without a serial number from matching a
            // default-constructed selector, whose value is empty too. Case counts in the
            // comparison.
            return !identity.serialNumber.empty() && identity.serialNumber == selector.value;
        // The colon is compared along with the socket, so that one socket is not taken for another
        // that starts alike. For "1-1.3" the first six characters must be "1-1.3:", which
        // "1-1.3:1.0" has and "1-1.30:1.0" has not. A value that includes the interface matches by
        // equality.
        case PortSelector::Kind::Location:
            // Linux places a port at its socket and the adapter's interface
            // ("1-1.3:1.0"): the socket alone names every port of the adapter
            // there, one for a single-port adapter.
            return !identity.location.empty() &&
                   (identity.location == selector.value ||
                    identity.location.compare(0, selector.value.size() + 1, selector.value + ":") ==
                        0);
        // Only the identity needs lower-casing here, as hexId has already done it for the
        // selector.
        case PortSelector::Kind::UsbId:
            // The record keeps lower case; a platform that kept another is
            // still matched.
            return !identity.vendorId.empty() && lowered(identity.vendorId) == selector.vendorId &&
                   lowered(identity.productId) == selector.productId;
    }
    return false;
}

// The matches are copies, so they outlive the listing; portsNotThere relies on this, as its
// listing is a local variable.
std::vector<tessaril::PortStatus> portsMatching(const PortSelector& selector,
                                                const std::vector<tessaril::PortStatus>& ports) {
    std::vector<tessaril::PortStatus> matching;
    for (const tessaril::PortStatus& port : ports) {
        if (selectorMatches(selector, port.identity)) {
            matching.push_back(port);
        }
    }
    return matching;
}

// Every line ends in a line break, the one for an empty list included, so the text can follow a
// heading directly.
std::string portsInWords(const std::vector<tessaril::PortStatus>& ports) {
    if (ports.empty()) {
        return "  (no serial port on this machine)\n";
    }
    std::string lines;
    for (const tessaril::PortStatus& port : ports) {
        lines += "  COM" + std::to_string(port.number) + " " +
                 tessaril::printableText(port.device) + ": " + adapterInWords(port.identity) + "\n";
    }
    return lines;
}

}  // namespace units
