// SPDX-License-Identifier: Apache-2.0
#pragma once
// When a serial read stops waiting, as the port's time-outs say: the one rule
// that every port of the tool (POSIX, in-memory) follows, the way Win32's
// COMMTIMEOUTS define it for the Windows port.

#include <cstdint>
#include <limits>

#include "platform/Platform.h"

namespace tessaril {

// No bound: the read waits until it has every byte it asked for.
inline constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();
// `lastByteMs` of a read that has received nothing yet.
inline constexpr uint64_t kNoByteYet = std::numeric_limits<uint64_t>::max();

// The moment (in the caller's milliseconds) at which a read of `count` bytes
// that began at `startMs` returns with what it has, given the time of its last
// byte so far:
// - the total time-out (multiplier × count + constant, from the start) when it
//   is not 0;
// - the interval time-out after the last byte, once a byte has come, when it is
//   not 0;
// - whichever comes first; kNoDeadline when neither applies;
// - an interval of 0xFFFFFFFF with no total: at once, with what is there.
constexpr uint64_t readDeadlineMs(const ComPortTimeouts& timeouts, uint32_t count, uint64_t startMs,
                                  uint64_t lastByteMs) {
    constexpr uint32_t kReturnAtOnce = 0xFFFFFFFFU;
    const uint64_t totalMs = static_cast<uint64_t>(timeouts.ReadTotalTimeoutMultiplier) * count +
                             timeouts.ReadTotalTimeoutConstant;
    if (timeouts.ReadIntervalTimeout == kReturnAtOnce && totalMs == 0) {
        return startMs;
    }
    uint64_t deadline = totalMs > 0 ? startMs + totalMs : kNoDeadline;
    if (timeouts.ReadIntervalTimeout > 0 && timeouts.ReadIntervalTimeout != kReturnAtOnce &&
        lastByteMs != kNoByteYet) {
        const uint64_t afterLastByte = lastByteMs + timeouts.ReadIntervalTimeout;
        deadline = afterLastByte < deadline ? afterLastByte : deadline;
    }
    return deadline;
}

}  // namespace tessaril
