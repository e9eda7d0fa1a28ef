// SPDX-License-Identifier: Apache-2.0
// The yield report in a build without the PostgreSQL client: log folders only.

#include <string>

#include "units/Yield.h"

namespace units {

bool databaseSupported() {
    return false;
}

bool readDatabase(const std::string&, YieldAggregator&, std::string& problem) {
    problem = "this build has no PostgreSQL client";
    return false;
}

}  // namespace units
