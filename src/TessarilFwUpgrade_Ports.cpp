// SPDX-License-Identifier: Apache-2.0
// The serial ports the tool can address on this machine, and whether each is free.

#include <string>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "report/Console.h"

namespace {

std::string describe(const tessaril::PortStatus& port) {
    switch (port.state) {
        case tessaril::PortStatus::State::Free:
            return "free";
        case tessaril::PortStatus::State::Busy:
            return "in use: held by another process";
        case tessaril::PortStatus::State::PermissionDenied:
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

}  // namespace

int runPortListing() {
    const auto ports = tessaril::platform().listPorts();
    if (ports.empty()) {
        console_printf("No serial port found on this machine.\n");
        return EXIT_STATUS_SUCCESS;
    }
    for (const auto& port : ports) {
        console_printf("COM%-3d %-24s %s", port.number, port.device.c_str(),
                       describe(port).c_str());
        if (!port.detail.empty() && port.state != tessaril::PortStatus::State::Free) {
            console_printf(" (%s)", port.detail.c_str());
        }
        console_printf("\n");
    }
    return EXIT_STATUS_SUCCESS;
}
