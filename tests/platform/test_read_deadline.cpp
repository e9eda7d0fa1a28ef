// SPDX-License-Identifier: Apache-2.0
// When a serial read stops waiting: the rule every port of the tool follows.

#include <gtest/gtest.h>

#include "platform/ReadDeadline.h"

namespace tessaril {
namespace {

ComPortTimeouts timeouts(uint32_t interval, uint32_t multiplier, uint32_t constant) {
    ComPortTimeouts t{};
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    return t;
}

TEST(ReadDeadline, FirstOfTotalAndInterval) {
    struct Case {
        const char* name;
        ComPortTimeouts timeouts;
        uint32_t count;
        uint64_t lastByteMs;
        uint64_t expected;  // the read began at 1000
    };
    const Case cases[] = {
        // The tool's own settings: interval and total equal, so the total wins.
        {"silent line, total only", timeouts(500, 0, 500), 1023999, kNoByteYet, 1500},
        {"byte late in the window", timeouts(500, 0, 500), 1023999, 1400, 1500},
        {"byte early, interval first", timeouts(100, 0, 500), 1023999, 1050, 1150},
        {"interval alone waits for a first byte", timeouts(100, 0, 0), 10, kNoByteYet, kNoDeadline},
        {"interval alone after a byte", timeouts(100, 0, 0), 10, 1200, 1300},
        {"multiplier counts the bytes asked", timeouts(0, 2, 100), 50, kNoByteYet, 1200},
        {"no time-outs: wait for every byte", timeouts(0, 0, 0), 10, 1200, kNoDeadline},
        {"interval of all ones, no total: at once", timeouts(0xFFFFFFFF, 0, 0), 10, kNoByteYet,
         1000},
        {"interval of all ones with a total", timeouts(0xFFFFFFFF, 0, 300), 10, 1100, 1300},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readDeadlineMs(c.timeouts, c.count, 1000, c.lastByteMs), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tessaril
