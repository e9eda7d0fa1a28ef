// SPDX-License-Identifier: Apache-2.0
// Port selectors (usb-sn:, usb-path:, usb-id:) and their matching against a
// port listing whose adapters say whatever their makers wrote.
//
// The input: the selector's text, then ports separated by 0x1E; a port's
// identity is its serial number, location, vendor id, product id, product and
// manufacturer, separated by 0x1F (missing ones empty).
//
// Invariants: a selector read is one written as a selector, of the kind its
// prefix names, usb-id's ids four lower-case hex digits; one refused says why.
// Each port is selected by the selectors written from its own identity (its
// serial number, its location, its socket, its ids in any case). A socket
// selects the ports at it and no neighbour whose name merely begins with it
// ("usb-path:1-1" is not "1-1.3:1.0"); a serial number selects only its own
// adapter, exactly as written. The listing's ports that match are those each
// port matches alone, in the listing's order.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "units/PortSelectors.h"

namespace {

using tessaril::PortIdentity;
using tessaril::PortStatus;
using units::PortSelector;

[[noreturn]] void broken(const char* invariant, const std::string& selector) {
    std::fprintf(stderr, "\nInvariant broken: %s\nselector: %s\n", invariant, selector.c_str());
    std::abort();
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

bool isHexId(const std::string& id) {
    return id.size() == 4 && std::isxdigit(static_cast<unsigned char>(id[0])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(id[1])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(id[2])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(id[3])) != 0;
}

PortSelector mustParse(const std::string& text) {
    PortSelector selector;
    std::string problem;
    if (!units::parseSelector(text, selector, problem)) {
        broken("a selector written from a port's own identity is read", text);
    }
    return selector;
}

void mustSelect(const std::string& text, const PortIdentity& identity) {
    if (!units::selectorMatches(mustParse(text), identity)) {
        broken("a port is selected by the selectors written from its own identity", text);
    }
}

std::string flippedCase(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        c = static_cast<char>(std::isupper(byte) != 0 ? std::tolower(byte) : std::toupper(byte));
    }
    return text;
}

void checkParse(const std::string& text, const PortSelector& selector, bool read,
                const std::string& problem) {
    if (!read) {
        if (problem.empty()) {
            broken("a refused selector says why", text);
        }
        return;
    }
    if (!units::looksLikeSelector(text) || selector.given != text) {
        broken("a selector read is written as one and keeps its text", text);
    }
    const char* prefix = selector.kind == PortSelector::Kind::SerialNumber ? "usb-sn:"
                         : selector.kind == PortSelector::Kind::Location   ? "usb-path:"
                                                                           : "usb-id:";
    if (text.rfind(prefix, 0) != 0) {
        broken("a selector is of the kind its prefix names", text);
    }
    if (selector.kind == PortSelector::Kind::UsbId) {
        if (!isLowerHexId(selector.vendorId) || !isLowerHexId(selector.productId)) {
            broken("usb-id's ids are four lower-case hex digits", text);
        }
    } else if (selector.value.empty()) {
        broken("usb-sn: and usb-path: name something", text);
    }
}

void checkOwnSelectors(const PortIdentity& identity) {
    if (!identity.serialNumber.empty()) {
        mustSelect("usb-sn:" + identity.serialNumber, identity);
    }
    if (!identity.location.empty()) {
        mustSelect("usb-path:" + identity.location, identity);
        // Linux's "1-1.3:1.0": the socket is what comes before the interface.
        const size_t colon = identity.location.find(':');
        if (colon != std::string::npos && colon > 0) {
            mustSelect("usb-path:" + identity.location.substr(0, colon), identity);
        }
    }
    if (isHexId(identity.vendorId) && isHexId(identity.productId)) {
        mustSelect("usb-id:" + identity.vendorId + ":" + identity.productId, identity);
        mustSelect(
            "usb-id:" + flippedCase(identity.vendorId) + ":" + flippedCase(identity.productId),
            identity);
    }
}

void checkMatch(const std::string& text, const PortSelector& selector,
                const PortIdentity& identity) {
    if (!units::selectorMatches(selector, identity)) {
        return;
    }
    if (selector.kind == PortSelector::Kind::SerialNumber &&
        identity.serialNumber != selector.value) {
        broken("a serial number selects only its own adapter, exactly as written", text);
    }
    if (selector.kind == PortSelector::Kind::Location) {
        const std::string& location = identity.location;
        const size_t length = selector.value.size();
        if (location.compare(0, length, selector.value) != 0 ||
            (location.size() != length && location[length] != ':')) {
            broken("a socket selects the ports at it, no neighbour whose name begins with it",
                   text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> parts =
        split(std::string(reinterpret_cast<const char*>(data), size), '\x1E');
    const std::string& text = parts[0];
    std::vector<PortStatus> ports;
    for (size_t i = 1; i < parts.size(); ++i) {
        std::vector<std::string> fields = split(parts[i], '\x1F');
        fields.resize(6);
        PortStatus port;
        port.number = static_cast<int>(i);
        port.device = "/dev/ttyUSB" + std::to_string(i - 1);
        port.identity.usb = true;
        port.identity.serialNumber = fields[0];
        port.identity.location = fields[1];
        port.identity.vendorId = fields[2];
        port.identity.productId = fields[3];
        port.identity.product = fields[4];
        port.identity.manufacturer = fields[5];
        ports.push_back(port);
    }

    PortSelector selector;
    std::string problem;
    const bool read = units::parseSelector(text, selector, problem);
    checkParse(text, selector, read, problem);

    std::vector<int> matched;
    for (const PortStatus& port : ports) {
        checkOwnSelectors(port.identity);
        if (read) {
            checkMatch(text, selector, port.identity);
            if (units::selectorMatches(selector, port.identity)) {
                matched.push_back(port.number);
            }
        }
        for (const auto style : {units::AdapterWords::Full, units::AdapterWords::Short,
                                 units::AdapterWords::RunLine}) {
            (void)units::adapterInWords(port.identity, style);
        }
    }
    if (read) {
        std::vector<int> listed;
        for (const PortStatus& port : units::portsMatching(selector, ports)) {
            listed.push_back(port.number);
        }
        if (listed != matched) {
            broken("the ports that match are those each port matches alone, in order", text);
        }
    }
    (void)units::portsInWords(ports);
    return 0;
}
