// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a several-unit run and a station share: how a unit's child process is
// started, and the run's own folder under the log folder.

#include <string>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "units/UnitRecords.h"

namespace units {

// The command line of the child that updates (or, `probeOnly`, only looks
// for) `unit`.
std::vector<std::string> unitChildArguments(const UnitRecord& unit, const UnitsRunOptions& options,
                                            bool probeOnly);

// Makes DIR/<local start time>/ and points DIR/latest at it; its path, or ""
// with the reason in `problem`.
std::string makeRunFolderIn(const std::string& logDir, std::string& problem);

}  // namespace units
