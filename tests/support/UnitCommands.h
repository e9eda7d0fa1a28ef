// SPDX-License-Identifier: Apache-2.0
#pragma once
// The commands the tool sends the unit, as tests expect them or play them.

#include <cstdint>
#include <string>
#include <vector>

#include "HexText.h"

namespace tessaril::test {

// The announcement of an upload, "<prefix><checksum> <length>", without the
// line's framing: "%fw -l " for the programmable logic, "%fw -h " for the
// firmware.
inline std::string uploadCommand(const char* prefix, const std::vector<uint8_t>& image) {
    return std::string(prefix) + std::to_string(checksumOf(image)) + " " +
           std::to_string(image.size());
}

}  // namespace tessaril::test
