// SPDX-License-Identifier: Apache-2.0
// --retries, --skip-current and --config: a phase sent again after a failure
// the unit may get over, a unit already current left alone, and a station's
// settings read from a file. On virtual time, against the simulated unit.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestIo.h"
#include "TextRecords.h"
#include "ToolTest.h"
#include "units/UnitRecords.h"

namespace tessaril::test {
namespace {

using Json = nlohmann::json;

// Keeps the order of the events and returns copies. An event without an "event" member makes at()
// throw, which fails the test.
std::vector<Json> eventsNamed(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> found;
    for (const Json& event : events) {
        if (event.at("event") == name) {
            found.push_back(event);
        }
    }
    return found;
}

// Which upload commands the unit took, in order ("l" logic, "h" firmware).
std::string uploadCommands(const sim::UnitSim& unit) {
    // One letter for each upload command, so "llh" means the logic image was sent twice and the
    // firmware once. Other commands, such as the queries, leave no letter.
    std::string taken;
    for (const sim::ReceivedCommand& command : unit.commands()) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (command.text.rfind("%fw -l ", 0) == 0) {
            taken += 'l';
        } else if (command.text.rfind("%fw -h ", 0) == 0) {
            taken += 'h';
        }
    }
    return taken;
}

// Runs the update of one port inside the test process with JSON output, and keeps the parsed
// events for the checks. The retry and skip tests build on it.
class PortRun : public ToolTest {
  protected:
    // The port is fixed at 3, so a test adds its unit there first. The whole console is parsed
    // after the run, which means that a second run in the same test would also pick up the first
    // one's events unless the console is cleared.
    int run(int retries, bool skipCurrent = false) {
        PortRunOptions options;
        options.baudRate = 115200;
        options.fast = true;
        options.json = true;
        options.retries = retries;
        options.skipCurrent = skipCurrent;
        const int status = runUpdateOnPort(3, options);
        events = jsonLines(machine.console());
        return status;
    }
    // The result is the last event printed, so this needs a run that printed at least one.
    const Json& result() const { return events.back(); }

    std::vector<Json> events;
};

// One unit with a fault, the number of retries allowed, and what the run must report and send.
struct RetryCase {
    const char* name;
    sim::Fault fault;
    // How often the fault strikes. A 0 does not switch it off: the rows with a lost port or a
    // stalled line use 0 and still fail.
    uint32_t faultTimes;
    // The number allowed; retriesUsed below is how many of them the run needed.
    int retries;
    int status;
    const char* cause;    // the result's; "" for none
    int retriesUsed;      // the result's "retries"
    const char* uploads;  // the upload commands the unit took
};

class Retries : public PortRun, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, OnlyWhatTheUnitMayGetOverIsTriedAgain) {
    const RetryCase& c = GetParam();
    sim::UnitConfig config;
    config.fault = c.fault;
    config.faultTimes = c.faultTimes;
    const sim::UnitSim& unit = addUnit(3, config);

    EXPECT_EQ(run(c.retries), c.status) << machine.consoleError();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(result().at("event"), "result");
    EXPECT_EQ(result().at("status"), c.status);
    // A result without a cause reads as "", so the same line checks both that a failure names its
    // cause and that a success has none.
    EXPECT_EQ(result().value("cause", ""), c.cause);
    EXPECT_EQ(result().at("retries"), c.retriesUsed);
    // The commands at the unit are the independent check: the reported number of retries must
    // agree with what was really sent.
    EXPECT_EQ(uploadCommands(unit), c.uploads);

    const std::vector<Json> retries = eventsNamed(events, "retry");
    // Each retry is announced by an event of its own, and their number must equal the count in the
    // result. The assertion stops the test before the loop looks at a wrong number of them.
    ASSERT_EQ(retries.size(), static_cast<size_t>(c.retriesUsed));
    for (size_t i = 0; i < retries.size(); ++i) {
        EXPECT_EQ(retries[i].at("phase"), "logic");
        // The first try counts as attempt 1 and has no retry event, so the first event says 2 and
        // the second says 3.
        EXPECT_EQ(retries[i].at("attempt"), static_cast<int>(i) + 2);
        EXPECT_EQ(retries[i].at("cause"), "refused-checksum");
    }
    if (c.status == EXIT_STATUS_SUCCESS) {
        // Both images whole at the unit, as the image events described them.
        const std::vector<Json> images = eventsNamed(events, "image");
        // One event for each image, even after retries: with the logic image sent three times
        // there are still two. The assertion also guards the indexing below.
        ASSERT_EQ(images.size(), 2U);
        // Equal sizes show that a repeated upload replaced the refused one at the unit and was not
        // added to it.
        EXPECT_EQ(unit.fpgaImage().size(), images[0].at("length").get<size_t>());
        EXPECT_EQ(unit.firmwareImage().size(), images[1].at("length").get<size_t>());
        ASSERT_FALSE(unit.uploads().empty());
        // Earlier uploads may have been refused; the last one must have been accepted.
        EXPECT_TRUE(unit.uploads().back().accepted);
        EXPECT_TRUE(unit.rebooted());
        EXPECT_EQ(result().at("message"),
                  "updated: the unit restarted and reports the firmware version 1.0.10");
    }
}

// With two refusals and three retries allowed, the third upload is accepted: two retries used, and
// "lllh" at the unit. With one retry allowed, the second refusal ends the run at "ll", and the
// firmware is never sent. A lost port or a stalled line ends it after a single "l", though three
// retries were allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Retries,
    ::testing::Values(RetryCase{"RefusedOnceOneRetry", sim::Fault::WrongChecksumJudged, 1, 1,
                                EXIT_STATUS_SUCCESS, "", 1, "llh"},
                      RetryCase{"RefusedOnceNoRetry", sim::Fault::WrongChecksumJudged, 1, 0,
                                EXIT_STATUS_UPDATE_FAILED, "refused-checksum", 0, "l"},
                      RetryCase{"RefusedTwiceOneRetry", sim::Fault::WrongChecksumJudged, 2, 1,
                                EXIT_STATUS_UPDATE_FAILED, "refused-checksum", 1, "ll"},
                      RetryCase{"RefusedTwiceThreeRetries", sim::Fault::WrongChecksumJudged, 2, 3,
                                EXIT_STATUS_SUCCESS, "", 2, "lllh"},
                      RetryCase{"LostPortNeverRetried", sim::Fault::HangUpMidTransfer, 0, 3,
                                EXIT_STATUS_UPDATE_FAILED, "port-lost", 0, "l"},
                      RetryCase{"StalledLineNeverRetried", sim::Fault::StallMidTransfer, 0, 3,
                                EXIT_STATUS_UPDATE_FAILED, "stalled", 0, "l"}),
    [](const ::testing::TestParamInfo<RetryCase>& param) { return std::string(param.param.name); });

// The failure comes from the identity and not from an upload, so the three retries allowed stay
// unused and no retry event appears.
TEST_F(PortRun, AnUnknownUnitIsNeverRetried) {
    sim::UnitConfig config;
    config.identityOverride = "Other box\r\n>>";
    addUnit(3, config);
    EXPECT_EQ(run(3), EXIT_STATUS_UPDATE_FAILED);
    EXPECT_EQ(result().at("cause"), "unknown-unit");
    EXPECT_EQ(result().at("retries"), 0);
    EXPECT_TRUE(eventsNamed(events, "retry").empty());
}

// A unit's firmware version and the option, and whether the two together must lead to a skip.
struct SkipCase {
    const char* name;
    const char* firmware;  // the unit's before the update
    bool skipCurrent;
    bool skipped;
};

class SkipCurrent : public PortRun, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipCurrent, OnlyAUnitAtTheCarriedVersionIsLeftAlone) {
    const SkipCase& c = GetParam();
    sim::UnitConfig config;
    config.firmwareVersion = c.firmware;
    const sim::UnitSim& unit = addUnit(3, config);

    // A skipped unit counts as a success too, so the status alone cannot tell the two outcomes
    // apart; the events and the upload commands do.
    EXPECT_EQ(run(0, c.skipCurrent), EXIT_STATUS_SUCCESS) << machine.consoleError();
    const std::vector<Json> skipped = eventsNamed(events, "skipped");
    if (c.skipped) {
        ASSERT_EQ(skipped.size(), 1U);
        EXPECT_EQ(skipped[0].at("firmware"), "1.0.10");
        EXPECT_EQ(result().at("cause"), "already-current");
        EXPECT_EQ(result().at("message"),
                  "skipped: the unit already reports the firmware version 1.0.10; nothing was "
                  "sent");
        EXPECT_EQ(uploadCommands(unit), "");
        EXPECT_TRUE(unit.receivedBytes().size() < 100U);  // the queries, no image
        // With JSON on the console, the text for a person goes to standard error.
        EXPECT_NE(machine.consoleError().find("already runs the firmware version 1.0.10"),
                  std::string::npos);
    } else {
        EXPECT_TRUE(skipped.empty());
        // An ordinary update has no cause in its result, which is how a reader tells it from a
        // skip with the same status.
        EXPECT_FALSE(result().contains("cause"));
        EXPECT_EQ(uploadCommands(unit), "lh");
    }
}

// Only the option together with exactly 1.0.10 leads to a skip; either one alone still sends both
// images.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkipCurrent,
    ::testing::Values(SkipCase{"CurrentUnitSkipped", "1.0.10", true, true},
                      SkipCase{"OlderUnitUpdated", "1.0.9", true, false},
                      // 1.0.1 is not 1.0.10: no prefix match.
                      SkipCase{"PrefixOfTheVersionUpdated", "1.0.1", true, false},
                      SkipCase{"CurrentUnitUpdatedWithoutTheOption", "1.0.10", false, false}),
    [](const ::testing::TestParamInfo<SkipCase>& param) { return std::string(param.param.name); });

// What the parent of several units keeps of a child that retried, and of one
// that was skipped.
TEST(RetryRecords, ARetryAndASkipReachTheSummary) {
    // The record is filled by hand, one event at a time, without a child process or a simulated
    // unit.
    units::UnitRecord retried;
    retried.label = "COM1";
    for (const char* line :
         {R"({"event":"unit","role":"TX","revision":1,"firmware":"1.0.9","device":4})",
          R"({"event":"retry","phase":"logic","attempt":2,"cause":"refused-checksum"})",
          R"({"event":"verified","firmware":"1.0.10","matches":true})",
          R"({"event":"result","status":0,"message":"updated","retries":1,"seconds":150})"}) {
        units::takeEvent(retried, units::Json::parse(line));
    }
    EXPECT_EQ(units::summaryRecord(retried).at("retries"), 1);
    EXPECT_EQ(units::summaryRecord(retried).at("status"), 0);
    // The text names the phase, the number of the attempt about to start and the reason for it,
    // with the cause code spelled out in words.
    EXPECT_EQ(units::describeEvent(units::Json::parse(
                  R"({"event":"retry","phase":"logic","attempt":2,"cause":"refused-checksum"})")),
              "logic: trying again (attempt 2) after the unit refused the image's checksum");

    units::UnitRecord skipped;
    skipped.label = "COM2";
    for (const char* line :
         {R"({"event":"unit","role":"RX","revision":1,"firmware":"1.0.10","device":4})",
          R"({"event":"skipped","firmware":"1.0.10","cause":"already-current"})",
          R"({"event":"result","status":0,"message":"skipped","cause":"already-current",)"
          R"("retries":0,"seconds":2})"}) {
        units::takeEvent(skipped, units::Json::parse(line));
    }
    const units::Json record = units::summaryRecord(skipped);
    EXPECT_EQ(record.at("status"), 0);
    EXPECT_EQ(record.at("cause"), "already-current");
    EXPECT_EQ(record.at("retries"), 0);
    // No "verified" event came for this unit, yet the version after the run is known, since
    // nothing was sent and the unit had already reported it.
    EXPECT_EQ(record.at("firmware_after"), "1.0.10");
    // Both units end with status 0, so the words after it have to tell the updated one from the
    // skipped one.
    const std::string table = units::summaryTable({retried, skipped});
    EXPECT_NE(table.find("0 updated"), std::string::npos) << table;
    EXPECT_NE(table.find("0 skipped, already current"), std::string::npos) << table;
    EXPECT_NE(units::statusLine(skipped, 2.0).find("skipped"), std::string::npos);
}

}  // namespace
}  // namespace tessaril::test
