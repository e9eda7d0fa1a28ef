// SPDX-License-Identifier: Apache-2.0
// Finding the port and the baud rate at which a unit's console answers.

#include <cstring>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"

namespace {

constexpr int kFirstPort = 1;
constexpr int kLastPort = 32;
constexpr int kProbesPerRate = 2;

constexpr const char* kProbeCommand = "%help -c version";
constexpr const char* kProbeReply =
    "version\n\r   version <no parameters> {Get the current firmware version}\r\n>>";

}  // namespace

int detectBaudrateOnPort(int comNumber) {
    char ResponseExpected[100];
    std::strncpy(ResponseExpected, kProbeReply, sizeof(ResponseExpected) - 1);
    ResponseExpected[sizeof(ResponseExpected) - 1] = '\0';

    for (const int rate : kDiscoveryBaudRates) {
        ComPortAPI_SetBaudRate(rate);  // the port is closed: this only stores the rate
        if (ComPortAPI_OpenCOM(comNumber) == 0) {
            continue;
        }
        gBaudRate = rate;
        // A unit may miss the first probe while its console wakes up.
        for (int probe = 0; probe < kProbesPerRate; ++probe) {
            if (sendCommand(kProbeCommand, 0, 1, ResponseExpected) == 1) {
                return 1;
            }
        }
        ComPortAPI_CloseCOM();
    }
    return 0;
}

int probeUnitConsole() {
    for (int probe = 0; probe < kProbesPerRate; ++probe) {
        if (sendCommand(kProbeCommand, 0, 1, kProbeReply) == 1) {
            return 1;
        }
        if (ComPortAPI_LastError() != tessaril::PortError::None) {
            return 0;  // a port that failed answers no second probe
        }
    }
    return 0;
}

int detectComPortAndBaudrate() {
    for (int port = kFirstPort; port <= kLastPort; ++port) {
        // A silent test open: a missing or busy port is passed over without a word.
        if (ComPortAPI_TestOpenCOM(port) == 0) {
            gComPortNumber = 0;
            gBaudRate = 0;
            continue;
        }
        gComPortNumber = port;
        ComPortAPI_CloseCOM();
        if (detectBaudrateOnPort(port) == 1) {
            return 1;
        }
    }
    return 0;
}
