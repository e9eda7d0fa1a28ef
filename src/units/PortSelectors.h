// SPDX-License-Identifier: Apache-2.0
#pragma once
// Ports named by the adapter behind them rather than by a number that follows
// plug order: "usb-sn:SERIAL" (the adapter's USB serial number),
// "usb-path:LOCATION" (the socket it sits in, as --list-ports prints it) and
// "usb-id:VVVV:PPPP" (its vendor and product ids). Pure functions over the
// port listing, so that the command line and a several-unit run agree on what
// a selector matches.

#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PortIdentity.h"

namespace units {

struct PortSelector {
    enum class Kind { SerialNumber, Location, UsbId };
    Kind kind = Kind::SerialNumber;
    std::string given;      // as the operator wrote it: "usb-sn:A1B2C3"
    std::string value;      // the serial number or the location
    std::string vendorId;   // usb-id: four lower-case hex digits
    std::string productId;  // usb-id: four lower-case hex digits
};

// True when `text` is written as a selector (it starts with one of the three
// prefixes), whether or not the rest is valid.
bool looksLikeSelector(const std::string& text);

// Reads a selector; false with the reason in `problem` when `text` is not a
// valid one.
bool parseSelector(const std::string& text, PortSelector& selector, std::string& problem);

// True when the port's adapter is the one the selector names. A port the
// system knows no identity for matches no selector.
bool selectorMatches(const PortSelector& selector, const tessaril::PortIdentity& identity);

// The ports of `ports` that `selector` matches, in listing order.
std::vector<tessaril::PortStatus> portsMatching(const PortSelector& selector,
                                                const std::vector<tessaril::PortStatus>& ports);

// The adapter in words: one function for every place that tells it.
using tessaril::adapterInWords;
using tessaril::AdapterWords;

// One indented line per port, device and identity: what a selector was
// compared with, for the message that refuses it.
std::string portsInWords(const std::vector<tessaril::PortStatus>& ports);

}  // namespace units
