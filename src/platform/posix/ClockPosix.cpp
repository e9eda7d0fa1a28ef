// SPDX-License-Identifier: Apache-2.0
// The POSIX clock: the monotonic clock, sleeps that an interruption ends, the
// real-time clock and the C library's calendar.

#include <ctime>
#include <memory>

#include "platform/posix/PosixFacets.h"

namespace tessaril::posix {
namespace {

class PosixClock final : public ClockFacet {
  public:
    void sleepMs(uint32_t milliseconds) override {
        short revents = 0;
        (void)waitFor(wakeDescriptor(), 0, static_cast<int>(milliseconds), revents, true);
    }

    uint64_t nowMs() override { return monotonicMs(); }

    uint64_t unixTimeMs() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<uint64_t>(now.tv_sec) * 1000U +
               static_cast<uint64_t>(now.tv_nsec) / 1000000U;
    }

    std::tm localTime(std::time_t when) override {
        std::tm local{};
        localtime_r(&when, &local);
        return local;
    }

    std::tm universalTime(std::time_t when) override {
        std::tm utc{};
        gmtime_r(&when, &utc);
        return utc;
    }
};

}  // namespace

std::unique_ptr<ClockFacet> makeClock() {
    return std::make_unique<PosixClock>();
}

}  // namespace tessaril::posix
