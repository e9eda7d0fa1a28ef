// SPDX-License-Identifier: Apache-2.0
#pragma once
// What one update should look like on the console, built from its parts.

#include <cstdint>
#include <string>

namespace tessaril::test {

// The percentage display of a block of `length` bytes.
std::string blockDisplay(int length);
// The reboot wait's display, ending in "100%".
std::string rebootDisplay();

}  // namespace tessaril::test
