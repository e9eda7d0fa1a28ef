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

// How an adapter is told in words.
enum class AdapterWords {
    // "0403:6001 FT232R USB UART, serial A1B2C3, at 1-1.3"; "no USB identity"
    // when the system knows none: what a selector was compared with.
    Full,
    // "A1B2C3 at 1-1.3", "" when unknown: a cell of a table or a board.
    Short,
    // "0403:6001 serial A1B2C3 at 1-1.3": the Adapter line of a --port run.
    RunLine,
};
// The adapter in words, the one way each place tells it.
std::string adapterInWords(const tessaril::PortIdentity& identity,
                           AdapterWords style = AdapterWords::Full);

// One indented line per port, device and identity: what a selector was
// compared with, for the message that refuses it.
std::string portsInWords(const std::vector<tessaril::PortStatus>& ports);

}  // namespace units
