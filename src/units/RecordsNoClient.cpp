// SPDX-License-Identifier: Apache-2.0
// A build without a PostgreSQL client: --records is refused before any run
// starts, so no run asks for forwarding here.

#include "units/RecordsForwarder.h"

namespace units {

std::unique_ptr<RecordsForwarder> startRecordsForwarding(const std::string& /*url*/,
                                                         const std::string& /*dir*/) {
    return nullptr;
}

}  // namespace units
