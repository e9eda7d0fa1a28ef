// SPDX-License-Identifier: Apache-2.0
#pragma once
// Large blocks (the tool's flat image area and reply buffer) kept from one
// input to the next instead of being mapped afresh each time; see
// ReusedBlocks.cpp. Linked, with --wrap=calloc,--wrap=free, into the targets
// that run the tool.

namespace tessaril::fuzz {

// How many large blocks the tool has taken and not freed: 0 between runs.
int largeBlocksInUse();

}  // namespace tessaril::fuzz
