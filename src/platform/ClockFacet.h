// SPDX-License-Identifier: Apache-2.0
#pragma once
// The clock: sleeping, a clock that only goes forward, the calendar's time,
// and the calendar of the machine's time zone.

#include <cstdint>
#include <ctime>

namespace tessaril {

class ClockFacet {
  public:
    virtual ~ClockFacet() = default;

    // Sleeps, or less when the operator stops the run.
    virtual void sleepMs(uint32_t milliseconds) = 0;
    // A clock that only goes forward, in milliseconds.
    virtual uint64_t nowMs() = 0;
    // The calendar's time now, in milliseconds since 1970-01-01 00:00:00 UTC:
    // it may step back or forward when the system's clock is set.
    virtual uint64_t unixTimeMs() = 0;

    // `when` on the calendar of this machine's time zone, and in UTC.
    virtual std::tm localTime(std::time_t when) = 0;
    virtual std::tm universalTime(std::time_t when) = 0;
};

}  // namespace tessaril
