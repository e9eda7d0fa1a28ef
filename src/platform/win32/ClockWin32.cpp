// SPDX-License-Identifier: Apache-2.0
// The Win32 clock: the tick count, sleeps that an interruption ends, and the
// C runtime's calendar.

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
