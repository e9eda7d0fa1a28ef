// SPDX-License-Identifier: Apache-2.0
#pragma once
// What every run of the tool must leave behind, whatever it was given: an exit
// status the tool documents, the port closed, the run's buffers freed. A broken
// invariant aborts, so libFuzzer keeps the input as a finding.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "ComPortAPI.h"
#include "ReusedBlocks.h"
#include "TessarilFwUpgrade.h"

namespace tessaril::fuzz {

// The tool's table of exit statuses, those that no run gives yet included.
inline constexpr int kExitStatuses[] = {0, 1, 2, 3, 4, 5, 130, 255};

[[noreturn]] inline void broken(const char* invariant, int status) {
    std::fprintf(stderr, "\nInvariant broken: %s (exit status %d)\n", invariant, status);
    std::abort();
}

// `portOpenOnMachine`: whether the machine still has a port open for the tool.
inline void checkRunEnd(int status, bool portOpenOnMachine) {
    if (std::find(std::begin(kExitStatuses), std::end(kExitStatuses), status) ==
        std::end(kExitStatuses)) {
        broken("the exit status is one of 0, 1, 2, 3, 4, 5, 130, 255", status);
    }
    if (portOpenOnMachine || g_hCOM != kNoPort) {
        broken("the port is closed when the run ends", status);
    }
    if (gDataBuffer != nullptr || gDataConcatenated != nullptr || gHexFirmware != nullptr ||
        gHexFPGA_Code != nullptr || largeBlocksInUse() != 0) {
        broken("the run's buffers are freed when it ends", status);
    }
}

}  // namespace tessaril::fuzz
