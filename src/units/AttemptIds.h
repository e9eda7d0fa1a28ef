// SPDX-License-Identifier: Apache-2.0
#pragma once
// Each attempt record's id: a UUID of version 7 (RFC 9562). Its first 48 bits
// are the Unix milliseconds it was made at, so ids sort by time; its random
// bits keep two stations' ids apart without asking anyone.

#include <cstdint>
#include <functional>
#include <string>

namespace units {

class AttemptIds {
  public:
    using Clock = std::function<uint64_t()>;   // milliseconds since 1970-01-01, UTC
    using Random = std::function<uint32_t()>;  // 32 bits from a random source
    AttemptIds(Clock clock, Random random);

    // The next id in canonical text ("0193f1a2-7b3c-7d4e-9f5a-0b1c2d3e4f5a"),
    // greater than every id this generator gave before, even within one
    // millisecond or after the clock was set back: a counter in the 12 bits
    // after the version (RFC 9562, 6.2, method 1) orders the ids of one
    // millisecond, and when it runs out the time moves on by one.
    std::string next();

  private:
    Clock clock_;
    Random random_;
    bool given_ = false;  // an id was given: lastMs_ and counter_ hold
    uint64_t lastMs_ = 0;
    uint32_t counter_ = 0;
};

// The next id of this process: the platform's calendar time, the system's
// random source (std::random_device). One thread makes the records.
std::string nextAttemptId();

}  // namespace units
