// SPDX-License-Identifier: Apache-2.0
// The Win32 clock: the tick count, sleeps that an interruption ends, the
// system time and the C runtime's calendar.

#include <cstdint>
#include <ctime>
#include <memory>

#include "platform/win32/Win32Facets.h"

namespace tessaril::win32 {
namespace {

class Win32Clock final : public ClockFacet {
  public:
    void sleepMs(uint32_t milliseconds) override {
        // An interruption that comes during the sleep ends it (the event is
        // set once per interruption); one from before does not, so a caller
        // that keeps sleeping once stopped still sleeps.
        if (wakeEvent() != nullptr) {
            (void)WaitForSingleObject(wakeEvent(), milliseconds);
        } else {
            Sleep(milliseconds);
        }
    }

    uint64_t nowMs() override { return GetTickCount64(); }

    uint64_t unixTimeMs() override {
        // FILETIME counts 100 ns from 1601-01-01; 1970 is this many of them later.
        constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        const uint64_t ticks =
            (static_cast<uint64_t>(now.dwHighDateTime) << 32U) | now.dwLowDateTime;
        return ticks > kUnixEpoch ? (ticks - kUnixEpoch) / 10000U : 0;
    }

    std::tm localTime(std::time_t when) override {
        std::tm local{};
        localtime_s(&local, &when);
        return local;
    }

    std::tm universalTime(std::time_t when) override {
        std::tm utc{};
        gmtime_s(&utc, &when);
        return utc;
    }
};

}  // namespace

std::unique_ptr<ClockFacet> makeClock() {
    return std::make_unique<Win32Clock>();
}

}  // namespace tessaril::win32
