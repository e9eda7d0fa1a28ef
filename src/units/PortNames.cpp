// SPDX-License-Identifier: Apache-2.0
#include "units/PortNames.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace units {

namespace {

using tessaril::platform;

// The COM number `text` writes as "COM<n>" (any case) or "<n>"; -1 when it is
// written otherwise, 0 when it is so written but no valid COM number.
int writtenComNumber(const std::string& text) {
    // A text without the prefix is tried whole, so "4" and "com4" both end up as the digits "4".
    // The length test asks for more than three characters: a bare "COM" keeps its letters and
    // fails the digit test below.
    std::string digits = text;
    if (text.size() > 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(text[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(text[2])) == 'M') {
        digits = text.substr(3);
    }
    // Digits only, so a sign, a space or a trailing letter ("COM4x") gives -1, which sends
    // namePort on to ask the platform about a device of that name.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return tessaril::comNumberFromDigits(digits);
}

// What a port is on this machine, to tell two names of one port apart from
// two ports: the device with every link resolved, else the COM number.
std::string whatPortIs(const NamedPort& port) {
    // Without a number there is no port to ask the platform about, so the text itself is compared,
    // as a path. This also covers a selector that matched no port or several.
    if (port.number <= 0) {
        return tessaril::normalPath(port.given);
    }
    const std::string device = platform().portDevice(port.number);
    // Only a device written as an absolute path is resolved. Any other device name, or a path that
    // resolves to nothing, falls back to the COM number.
    if (!device.empty() && device.front() == '/') {
        std::string resolved = platform().canonicalPath(device);
        if (!resolved.empty()) {
            return resolved;
        }
    }
    return "COM" + std::to_string(port.number);
}

}  // namespace

// A path with a slash counts even while its number is 0, so a device not plugged in yet can still
// be named. A bare unknown word does not count.
bool NamedPort::isPortName() const {
    return number > 0 || bySelector ||
           (!byNumber && given.find_first_of("/\\") != std::string::npos);
}

std::string NamedPort::words() const {
    if (bySelector) {
        return given + " matches no port";
    }
    return byNumber ? "COM" + std::to_string(number) + " does not exist on this PC"
                    : given + " does not exist";
}

// A selector with no match or several falls through to the text as given, since namePort leaves
// byNumber false for selectors.
std::string NamedPort::device() const {
    if (bySelector && matched.size() == 1) {
        return childPortName(matched.front());
    }
    return byNumber ? "COM" + std::to_string(number) : given;
}

// Only resolveSelector fills `matched`, so a port named by number or path gives an empty identity
// here.
tessaril::PortIdentity NamedPort::adapter() const {
    return matched.size() == 1 ? matched.front().identity : tessaril::PortIdentity{};
}

NamedPort namePort(const std::string& given, std::string& problem) {
    NamedPort port;
    port.given = given;
    problem.clear();
    if (looksLikeSelector(given)) {
        port.bySelector = true;
        if (!parseSelector(given, port.selector, problem)) {
            port.bySelector = false;  // names no port
        }
        return port;  // resolved against a listing by resolveSelector
    }
    // The same numbering on every platform, the one --list-ports prints; a
    // device path is the platform's to resolve.
    const int written = writtenComNumber(given);
    // A written number that is out of range (0) still counts as a number, so it is not looked up
    // as a device.
    port.byNumber = written >= 0;
    port.number = port.byNumber ? written : platform().portNumberForDevice(given);
    // "ttyUSB0" for "/dev/ttyUSB0": a device's name without its folder.
    if (!port.isPortName() && !given.empty() && platform().pathExists("/dev/" + given)) {
        problem = given + ": not a COM number nor a device; did you mean /dev/" + given + "?";
    }
    return port;
}

// Number 0 stands for no match and for several alike; the size of `matched` tells them apart. Each
// call replaces the previous look's results.
void resolveSelector(NamedPort& port, const std::vector<tessaril::PortStatus>& listing) {
    port.considered = listing;
    port.matched = portsMatching(port.selector, listing);
    port.number = port.matched.size() == 1 ? port.matched.front().number : 0;
}

// Needs resolveSelector to have run on the ports, as `matched` is empty before that. The first
// ambiguous selector is the one reported.
std::string ambiguousSelector(const std::vector<NamedPort>& ports) {
    for (const NamedPort& port : ports) {
        if (port.bySelector && port.matched.size() > 1) {
            return "--port " + port.given + " matches " + std::to_string(port.matched.size()) +
                   " ports; name one by usb-sn: or usb-path::\n" + portsInWords(port.matched);
        }
    }
    return "";
}

// Each port is resolved once, then the names are compared pair by pair, with `identities` and
// `ports` sharing their indexes.
std::string samePortTwice(const std::vector<NamedPort>& ports) {
    std::vector<std::string> identities;
    identities.reserve(ports.size());
    for (const NamedPort& port : ports) {
        identities.push_back(whatPortIs(port));
    }
    for (size_t later = 1; later < ports.size(); ++later) {
        for (size_t earlier = 0; earlier < later; ++earlier) {
            if (identities[earlier] == identities[later]) {
                return "--port " + ports[earlier].given + " and --port " + ports[later].given +
                       " name the same port";
            }
        }
    }
    return "";
}

// The pointers lead into the caller's vector and dangle once it reallocates or is destroyed. The
// listing is taken at the first selector and shared by the rest, so all of them are judged against
// the same moment; without a selector none is taken.
std::vector<NamedPort*> portsNotThere(std::vector<NamedPort>& ports) {
    std::vector<NamedPort*> missing;
    std::vector<tessaril::PortStatus> listing;
    bool listed = false;
    for (NamedPort& port : ports) {
        if (port.bySelector) {
            if (!listed) {
                listing = platform().listPorts();
                listed = true;
            }
            resolveSelector(port, listing);
        } else if (!port.byNumber) {
            port.number = platform().portNumberForDevice(port.given);
        }
        // An ambiguous selector lands here too, its number being 0.
        if (port.number <= 0 || !platform().portIsThere(port.number)) {
            missing.push_back(&port);
        }
    }
    return missing;
}

// If the listing says COM4 but its device leads to number 5, the result is "COM4", not the device.
std::string childPortName(const tessaril::PortStatus& port) {
    return !port.device.empty() && platform().portNumberForDevice(port.device) == port.number
               ? port.device
               : "COM" + std::to_string(port.number);
}

// The empty test is needed because any_of over an empty list is false, which would shut out every
// port.
bool chosenByOnly(const std::vector<PortSelector>& only, const tessaril::PortStatus& port) {
    return only.empty() || std::any_of(only.begin(), only.end(), [&port](const auto& selector) {
               return selectorMatches(selector, port.identity);
           });
}

}  // namespace units
