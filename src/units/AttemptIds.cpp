// SPDX-License-Identifier: Apache-2.0
// UUIDv7 attempt ids, monotonic within the process.

#include "units/AttemptIds.h"

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "platform/Platform.h"

namespace units {

namespace {

constexpr uint64_t kTimeMask = (uint64_t{1} << 48U) - 1;  // the 48 bits of unix_ts_ms
constexpr uint32_t kCounterMax = 0xFFF;                   // rand_a: 12 bits
// A new millisecond's counter starts at random with its top bit clear, so
// that at least 2048 more ids fit in that millisecond before it runs out.
constexpr uint32_t kCounterSeedMask = 0x7FF;

}  // namespace

AttemptIds::AttemptIds(Clock clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

std::string AttemptIds::next() {
    uint64_t ms = clock_() & kTimeMask;
    if (given_ && ms <= lastMs_) {
        ms = lastMs_;
        if (++counter_ > kCounterMax) {
            ms = (lastMs_ + 1) & kTimeMask;
            counter_ = random_() & kCounterSeedMask;
        }
    } else {
        counter_ = random_() & kCounterSeedMask;
    }
    given_ = true;
    lastMs_ = ms;
    const uint64_t high = random_();
    const uint64_t randB = ((high << 32U) | random_()) & ((uint64_t{1} << 62U) - 1);

    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 6; ++i) {
        bytes[i] = static_cast<uint8_t>(ms >> (40U - 8U * i));
    }
    bytes[6] = static_cast<uint8_t>(0x70U | ((counter_ >> 8U) & 0x0FU));  // version 7
    bytes[7] = static_cast<uint8_t>(counter_);
    bytes[8] = static_cast<uint8_t>(0x80U | (randB >> 56U));  // variant 10
    for (size_t i = 9; i < 16; ++i) {
        bytes[i] = static_cast<uint8_t>(randB >> (8U * (15 - i)));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[bytes[i] >> 4U];
        text += kHex[bytes[i] & 0x0FU];
    }
    return text;
}

std::string nextAttemptId() {
    static std::random_device device;
    static AttemptIds ids([] { return tessaril::platform().unixTimeMs(); },
                          [] { return static_cast<uint32_t>(device()); });
    return ids.next();
}

}  // namespace units
