// SPDX-License-Identifier: Apache-2.0
// Attempt ids: UUIDs of version 7, laid out as RFC 9562 has them, in order
// within one millisecond and when the clock steps back, apart across
// generators.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "units/AttemptIds.h"

namespace tessaril::test {
namespace {

// An id's 128 bits as its text gives them, the dashes left out.
std::string hexOf(const std::string& id) {
    std::string hex;
    for (const char c : id) {
        if (c != '-') {
            hex += c;
        }
    }
    return hex;
}

uint64_t timeOf(const std::string& id) {
    return std::stoull(hexOf(id).substr(0, 12), nullptr, 16);
}

// A generator on a clock the test sets, and a seeded random source.
struct Generator {
    explicit Generator(uint32_t seed) : random(seed) {}
    units::AttemptIds ids{[this] { return nowMs; }, [this] { return random(); }};
    uint64_t nowMs = 0;
    std::mt19937 random;
};

TEST(AttemptIds, AreVersion7WithTheirMillisecondsFirst) {
    const std::regex canonical(
        "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    Generator generator(1);
    // Now, the first millisecond, and the last the 48 bits hold.
    for (const uint64_t ms : {uint64_t{1798243200123}, uint64_t{1}, (uint64_t{1} << 48U) - 1}) {
        SCOPED_TRACE(ms);
        Generator fresh(2);
        fresh.nowMs = ms;
        const std::string id = fresh.ids.next();
        EXPECT_TRUE(std::regex_match(id, canonical)) << id;
        EXPECT_EQ(timeOf(id), ms) << id;
    }
    generator.nowMs = 0x0193f1a27b3cULL;
    EXPECT_EQ(generator.ids.next().substr(0, 14), "0193f1a2-7b3c-");
}

// Thousands of ids in one millisecond, more than the counter holds, still
// come in order; so do ids after the clock was set back, and the time they
// carry never goes back.
TEST(AttemptIds, StayInOrderWithinAMillisecondAndWhenTheClockStepsBack) {
    Generator generator(3);
    generator.nowMs = 1798243200000;
    std::vector<std::string> ids;
    for (int i = 0; i < 6000; ++i) {
        ids.push_back(generator.ids.next());
    }
    generator.nowMs -= 60000;  // the system's clock set back a minute
    for (int i = 0; i < 100; ++i) {
        ids.push_back(generator.ids.next());
    }
    generator.nowMs += 120000;
    ids.push_back(generator.ids.next());
    for (size_t i = 1; i < ids.size(); ++i) {
        ASSERT_LT(ids[i - 1], ids[i]) << "id " << i;
        ASSERT_LE(timeOf(ids[i - 1]), timeOf(ids[i])) << "id " << i;
    }
    EXPECT_EQ(timeOf(ids.front()), 1798243200000U);
    // Past the counter the time moves on by a millisecond or two, no more.
    EXPECT_LE(timeOf(ids[5999]), 1798243200000U + 2);
    EXPECT_EQ(timeOf(ids.back()), 1798243260000U);
}

// Two stations making ids in the same milliseconds: none alike.
TEST(AttemptIds, AreUniqueAcrossGenerators) {
    Generator a(11);
    Generator b(12);
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        a.nowMs = b.nowMs = 1798243200000 + static_cast<uint64_t>(i / 100);
        EXPECT_TRUE(seen.insert(a.ids.next()).second);
        EXPECT_TRUE(seen.insert(b.ids.next()).second);
    }
    // The process's own, on the system's random source, too.
    EXPECT_NE(units::nextAttemptId(), units::nextAttemptId());
}

}  // namespace
}  // namespace tessaril::test
