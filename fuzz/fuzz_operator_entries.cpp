// SPDX-License-Identifier: Apache-2.0
// The operator's entries in the interactive run: no unit answers discovery, so
// the tool asks for the COM port number and the baud rate. The input, split at
// LF, is what the operator types, line by line; when it is used up the console
// reports end of input.
//
// The machine: COM3 has a line with nothing on it (discovery probes it in vain),
// COM4 is held by another program, COM40 has a unit (beyond the ports discovery
// searches) of a kind the tool carries no image for, so an update there stops
// at identification and stays quick; the port refuses 300 baud.
//
// Invariants: the run ends (no hang), with an exit status the tool documents,
// at exactly one exit prompt unless interrupted, with the port closed and the
// run's buffers freed; no read or write outside a buffer.

#include <cstdint>
#include <string>

#include "MemoryPlatform.h"
#include "RunInvariants.h"
#include "TessarilFwUpgrade.h"
#include "sim/UnitSim.h"

namespace {

constexpr int kSilentPort = 3;
constexpr int kHeldPort = 4;
constexpr int kUnitPort = 40;  // discovery searches COM1 to COM32
constexpr uint32_t kRefusedRate = 300;
constexpr int kUnknownDevice = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessaril::test::MemoryPlatform machine;
    tessaril::sim::UnitConfig config;
    config.deviceCode = kUnknownDevice;
    tessaril::sim::UnitSim unit(config);
    machine.attachSilentPort(kSilentPort);
    machine.holdPort(kHeldPort);
    machine.attachUnit(kUnitPort, unit);
    machine.refuseBaudRate(kRefusedRate);

    const std::string typed(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start < typed.size();) {
        const size_t end = typed.find('\n', start);
        if (end == std::string::npos) {
            machine.queueInput(typed.substr(start));  // a last line without its line end
            break;
        }
        machine.queueInput(typed.substr(start, end - start));
        start = end + 1;
    }

    tessaril::installPlatform(&machine);
    tessaril::resetInterruptions();
    resetRunState();

    const int status = runInteractiveUpdate();

    tessaril::fuzz::checkRunEnd(status, machine.portOpen());
    // An interrupted run ends at once; every other one waits for a key, once.
    if (status != EXIT_STATUS_INTERRUPTED && machine.keyWaits() != 1) {
        tessaril::fuzz::broken("the interactive run ends at exactly one exit prompt", status);
    }

    resetRunState();
    tessaril::installPlatform(nullptr);
    return 0;
}
