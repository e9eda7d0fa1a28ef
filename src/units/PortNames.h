// SPDX-License-Identifier: Apache-2.0
#pragma once
// A port as the operator names it (--port, --wait-port, --watch) and the
// adapters a run may choose from (--only): one way of naming ports for the
// command line, a several-unit run and a station alike.

#include <string>
#include <vector>

#include "platform/Platform.h"
#include "units/PortSelectors.h"

namespace units {

// A port as the operator named it, and what it stands for on this machine.
struct NamedPort {
    std::string given;        // the text given: "COM4", "4", "/dev/ttyUSB0", "usb-sn:A1B2C3"
    bool byNumber = false;    // "COM<n>" in any case, or "<n>": the port --list-ports numbers n
    bool bySelector = false;  // "usb-sn:...": the port its adapter's identity names
    PortSelector selector;    // with bySelector
    int number = 0;           // 0: names no valid number, or a device that is not there (yet)
    // A selector's ports at its last look: what it was compared with, and
    // which of them it matched (the one it names, when it names one).
    std::vector<tessaril::PortStatus> considered;
    std::vector<tessaril::PortStatus> matched;

    // A COM number in range, a selector, or something that can be a device's
    // path; anything else is a mistake on the command line.
    bool isPortName() const;
    // The port in the words of a message: "COM9 does not exist on this PC".
    std::string words() const;
    // The port as a message or a child names it once found: a selector's
    // device (see childPortName), "COM<n>", else as given.
    std::string device() const;
    // The adapter behind a selector's port, where the listing told it.
    tessaril::PortIdentity adapter() const;
};

// `given` named: its COM number, or the device's, where the machine knows it.
// A selector is read, for resolveSelector to look for; one that is not valid
// names no port, with the reason in `problem` (else empty).
NamedPort namePort(const std::string& given, std::string& problem);

// Looks for the selector's port in `listing`: its number when it matches one
// port, else 0.
void resolveSelector(NamedPort& port, const std::vector<tessaril::PortStatus>& listing);

// "--port usb-id:0403:6001 matches 2 ports ..." when a selector of `ports`
// names more than one port; empty when none does.
std::string ambiguousSelector(const std::vector<NamedPort>& ports);

// "--port COM1 and --port /dev/ttyUSB0 name the same port" when two of
// `ports` do; empty when none do. Two runs on one port would fight over it.
std::string samePortTwice(const std::vector<NamedPort>& ports);

// The ports of `ports` that are not there; selectors are looked for in a
// fresh listing, and a device path is resolved again, since its device may
// have appeared.
std::vector<NamedPort*> portsNotThere(std::vector<NamedPort>& ports);

// The name a child of this program finds a listed port by: the listing's
// device where that leads back to the port, else "COM<n>".
std::string childPortName(const tessaril::PortStatus& port);

// True when one of the --only selectors matches the port's adapter, or none
// was given.
bool chosenByOnly(const std::vector<PortSelector>& only, const tessaril::PortStatus& port);

}  // namespace units
