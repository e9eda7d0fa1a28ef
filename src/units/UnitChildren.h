// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a several-unit run and a station share: how a unit's child process is
// started, and the run's own folder under the log folder.

#include <cstdint>
#include <string>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "units/UnitRecords.h"

namespace units {

// The command line of the child that updates (or, `probeOnly`, only looks
// for) `unit`.
std::vector<std::string> unitChildArguments(const UnitRecord& unit, const UnitsRunOptions& options,
                                            bool probeOnly);

// Makes DIR/<local start time>/ and points DIR/latest at it; its path, or ""
// with the reason in `problem`.
std::string makeRunFolderIn(const std::string& logDir, std::string& problem);

// A child that says nothing for this long is hung: no step of an update is
// silent for more than the 60 s write limit (three times that under Wine), and
// the restart wait tells its progress every 15 s.
constexpr uint64_t kSilentChildMs = 300000;
// Once the operator has insisted (a second interruption, or a supervisor's
// SIGTERM), a child that has not ended this long after is stopped: one that
// cannot be reached (Windows without a console, Wine) must not hold the run.
constexpr uint64_t kStopGraceMs = 30000;
// A supervisor's stop is passed on as a stop; a child that has not ended this
// long after is killed.
constexpr uint64_t kTerminationGraceMs = 5000;

// What has reached one child of the run's stops so far.
struct ChildStops {
    int interruptionsPassed = 0;
    uint64_t lastInterruptionMs = 0;
    bool terminated = false;  // a supervisor's stop was passed on
};

// Passes the run's stops on to `process`: a supervisor's stop as a stop, once;
// each of the operator's `interruptions` (Ctrl-C's) once, spaced so that none
// is lost.
void passStopsOn(tessaril::ProcessHandle process, int interruptions, ChildStops& stops);

}  // namespace units
