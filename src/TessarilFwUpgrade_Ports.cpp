// SPDX-License-Identifier: Apache-2.0
// The serial ports the tool can address on this machine, whether each is free,
// and who stands behind it: for a USB adapter its ids, serial number, socket
// and product, so that a person can tell the adapters on a bench apart.

#include <cstdint>
#include <cstdio>
#include <string>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "report/Console.h"
#include "report/EventNames.h"
#include "report/JsonLines.h"

namespace {

// An error state, or a value with no case of its own, leaves the switch and takes the last return,
// so the text is never empty.
std::string describe(const tessaril::PortStatus& port) {
    switch (port.state) {
        case tessaril::PortStatus::State::Free:
            return "free";
        case tessaril::PortStatus::State::Busy:
            return "in use: held by another process";
        case tessaril::PortStatus::State::PermissionDenied:
            // With no advice to give, the bare phrase is returned, so the line does not end in a
            // dangling colon.
            if (*ComPortAPI_PermissionAdvice() == '\0') {
                return "permission denied";
            }
            return std::string("permission denied: ") + ComPortAPI_PermissionAdvice();
        case tessaril::PortStatus::State::Missing:
            return "not present";
        case tessaril::PortStatus::State::Error:
            break;
    }
    return "cannot be opened";
}

// The state in one word, as the JSON listing writes it.
const char* stateWord(tessaril::PortStatus::State state) {
    // There is no default label, so a compiler that checks enum switches can point out a state
    // added later without a word; until then it would read "error".
    switch (state) {
        case tessaril::PortStatus::State::Free:
            return "free";
        case tessaril::PortStatus::State::Busy:
            return "busy";
        case tessaril::PortStatus::State::PermissionDenied:
            return "permission";
        case tessaril::PortStatus::State::Missing:
            return "missing";
        case tessaril::PortStatus::State::Error:
            break;
    }
    return "error";
}

// "; USB 0403:6001, serial A50285BI, location 1-1.3:1.0, product "FT232R USB UART"":
// what tells one adapter from another, only what the system knows. The
// strings are the adapter maker's: the caller makes the line printable.
std::string describeAdapter(const tessaril::PortIdentity& identity) {
    // A port that is not USB adds nothing, so portListingLine can append the result without a test
    // of its own.
    if (!identity.usb) {
        return "";
    }
    std::string text = "; USB";
    // One known id is enough to write the pair: vendor 0403 with an empty product id gives "
    // 0403:".
    if (!identity.vendorId.empty() || !identity.productId.empty()) {
        text += " " + identity.vendorId + ":" + identity.productId;
    }
    // A missing serial number is said outright, while an empty location or product is simply left
    // out.
    text +=
        identity.serialNumber.empty() ? ", no serial number" : ", serial " + identity.serialNumber;
    if (!identity.location.empty()) {
        text += ", location " + identity.location;
    }
    if (!identity.product.empty()) {
        text += ", product \"" + identity.product + "\"";
    }
    return text;
}

// Every key is set for every port, USB or not, so a reader of the records finds the same fields in
// each; what the system does not know is passed on as it stands in the identity.
report::Json portFields(const tessaril::PortStatus& port) {
    const tessaril::PortIdentity& identity = port.identity;
    report::Json fields;
    fields[report::kFieldCom] = port.number;
    fields[report::kFieldDevice] = port.device;
    fields[report::kFieldState] = stateWord(port.state);
    // A free port has its detail blanked even if the status carries one, the same rule
    // portListingLine applies.
    fields[report::kFieldDetail] =
        port.state == tessaril::PortStatus::State::Free ? "" : port.detail;
    fields[report::kFieldUsb] = identity.usb;
    fields[report::kFieldVendorId] = identity.vendorId;
    fields[report::kFieldProductId] = identity.productId;
    fields[report::kFieldManufacturer] = identity.manufacturer;
    fields[report::kFieldProduct] = identity.product;
    fields[report::kFieldSerialNumber] = identity.serialNumber;
    fields[report::kFieldLocation] = identity.location;
    fields[report::kFieldDriver] = identity.driver;
    return fields;
}

}  // namespace

std::string portListingLine(const tessaril::PortStatus& port) {
    char head[64];
    std::snprintf(head, sizeof head, "COM%-3d ", port.number);
    std::string device = port.device;
    if (device.size() < 24) {
        device.resize(24, ' ');
    }
    std::string line = head + device + " " + describe(port);
    if (!port.detail.empty() && port.state != tessaril::PortStatus::State::Free) {
        line += " (" + port.detail + ")";
    }
    // The device's name and the adapter's strings come from the system and the
    // adapter: shown, never obeyed.
    return tessaril::printableText(line + describeAdapter(port.identity)) + "\n";
}

// The time t is in seconds since the listing began, as runPortListing works it out.
std::string portListingJsonLine(const tessaril::PortStatus& port, double t) {
    return report::jsonLine(report::kEventPort, t, portFields(port));
}

// Finding no port, or only busy ones, still counts as success: the exit status tells that the
// listing ran, not that a port is usable.
int runPortListing(bool json) {
    tessaril::Platform& machine = tessaril::platform();
    // Taken before listPorts, so the time spent looking for ports is part of each record's t.
    const uint64_t startMs = machine.nowMs();
    const auto ports = machine.listPorts();
    if (ports.empty()) {
        const std::string text = "No serial port found on this machine.\n";
        if (json) {
            machine.writeConsoleError(text.data(),
                                      text.size());  // standard output keeps the events
        } else {
            console_printf("%s", text.c_str());
        }
        return EXIT_STATUS_SUCCESS;
    }
    for (const auto& port : ports) {
        if (json) {
            const uint64_t nowMs = machine.nowMs();
            // The times are unsigned, so a clock reading below the start would wrap to a huge
            // number; it gives 0 instead. A start of 1000 and a reading of 2500 give 1.5.
            const double t = static_cast<double>(nowMs > startMs ? nowMs - startMs : 0) / 1000.0;
            const std::string line = portListingJsonLine(port, t);
            machine.writeConsole(line.data(), line.size());
        } else {
            // The line goes through "%s" because a product name may hold a percent sign, which
            // would be read as a conversion if the line were the format.
            console_printf("%s", portListingLine(port).c_str());
        }
    }
    return EXIT_STATUS_SUCCESS;
}
