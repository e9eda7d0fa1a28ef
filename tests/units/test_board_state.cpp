// SPDX-License-Identifier: Apache-2.0
// What the station hands its board: the journal's attempts for /api/attempts,
// the day's first-pass yield per socket, and the state's shape.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ToolTest.h"
#include "YieldFixture.h"
#include "units/BoardState.h"

namespace tessaril::test {
namespace {

class BoardState : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        folder_ = yieldfixture::folderWithJournal("tessaril-board-state-");
    }
    void TearDown() override {
        std::filesystem::remove_all(folder_);
        ToolTest::TearDown();
    }
    std::filesystem::path folder_;
};

// The fixture's journal: 82 records, a line cut short and one record twice.
TEST_F(BoardState, AttemptsComeNewestFirstFromSinceOn) {
    const std::vector<std::string> lines = yieldfixture::journalLines();
    const units::Json last = units::Json::parse(lines.back());
    struct Case {
        std::string since;
        size_t limit;
        size_t count;
        std::string oldest;  // the time of the last one given
    };
    const std::vector<Case> cases = {
        {"", 20, 20, "2027-01-02T08:20:00+01:00"},
        {"", 1000, 83, "2027-01-01T22:00:00+01:00"},  // the record twice counts twice here
        {"2027-01-02T08:30:00+01:00", 1000, 10, "2027-01-02T08:30:00+01:00"},
        {"2027-01-02T08:30:00+01:00", 3, 3, "2027-01-02T08:37:00+01:00"},
        {"2027-01-03", 20, 0, ""},
    };
    for (const Case& c : cases) {
        const units::Json attempts = units::journalAttempts(folder_.string(), c.since, c.limit);
        ASSERT_EQ(attempts.size(), c.count) << c.since << " " << c.limit;
        if (c.count == 0) {
            continue;
        }
        EXPECT_EQ(attempts.front(), last) << c.since;
        EXPECT_EQ(attempts.back().at("time"), c.oldest) << c.since << " " << c.limit;
    }
    EXPECT_EQ(units::journalAttempts((folder_ / "none").string(), "", 20), units::Json::array());
}

// line-1's 2 January: socket 1-1.2's last 15 updates (no retry), 1 failure and
// 2 skips; 1-1.1 had all its attempts the day before. Then attempts as they
// are recorded, and the next day starting anew.
TEST_F(BoardState, TheDaysFirstPassYieldPerSocket) {
    units::DayYield yield;
    yield.readJournal(folder_.string(), "line-1", "2027-01-02");
    EXPECT_EQ(yield.of("1-1.1").attempts, 0);
    units::YieldCounts socket = yield.of("1-1.2");
    EXPECT_EQ(socket.attempts, 18);
    EXPECT_EQ(socket.skipped, 2);
    EXPECT_EQ(socket.firstPass, 15);

    units::Json record = units::Json::parse(yieldfixture::journalLines().at(30));
    record["time"] = "2027-01-02T23:59:00+01:00";
    record["retries"] = 1;  // updated, not at the first pass
    yield.add(record);
    EXPECT_EQ(yield.of("1-1.2").attempts, 19);
    EXPECT_EQ(yield.of("1-1.2").firstPass, 15);

    units::BoardTotals totals;
    totals.context.station = "line-1";
    std::vector<units::BoardSocket> sockets(3);
    sockets[0].name = "A";
    sockets[0].yieldKey = "1-1.1";
    sockets[1].name = "B";
    sockets[1].yieldKey = "1-1.2";
    sockets[2].name = "C";
    sockets[2].yieldKey = "/dev/ttyUSB9";
    const units::Json bars = units::boardState(totals, sockets, yield).at("first_pass_yield");
    EXPECT_EQ(bars.at(0),
              (units::Json{{"name", "A"}, {"attempts", 0}, {"first_pass", 0}, {"yield", nullptr}}));
    EXPECT_EQ(bars.at(1),
              (units::Json{{"name", "B"}, {"attempts", 17}, {"first_pass", 15}, {"yield", 0.882}}));

    record["time"] = "2027-01-03T00:01:00+01:00";
    record["retries"] = 0;
    yield.add(record);
    EXPECT_EQ(yield.of("1-1.2").attempts, 1);
    EXPECT_EQ(yield.of("1-1.2").firstPass, 1);
    record["time"] = "2027-01-02T23:59:30+01:00";  // late, of a day gone
    yield.add(record);
    EXPECT_EQ(yield.of("1-1.2").attempts, 1);
}

// Names not given are null; progress only while updating; the backlog's
// waiting is 0 without --records; units per hour as the totals line.
TEST_F(BoardState, TheStateHasTheBoardsShape) {
    units::BoardTotals totals;
    totals.context.station = "line-1";
    totals.context.operatorName = "Ana";
    totals.updated = 3;
    totals.failed = 1;
    totals.runMs = 20 * 60 * 1000;
    units::BoardSocket done;
    done.name = "COM4";
    done.state = "done";
    done.phase = "restart";  // left over: not shown once it ended
    done.percent = 100;
    done.elapsedMs = 2999;
    done.variant = "TX rev 1 XC7A100";
    units::BoardSocket updating = done;
    updating.state = "updating";
    updating.percent = 40;
    updating.phase = "logic";
    const units::Json state = units::boardState(totals, {done, updating}, units::DayYield{});
    EXPECT_EQ(state.at("operator"), "Ana");
    EXPECT_TRUE(state.at("work_order").is_null() && state.at("lot").is_null());
    EXPECT_EQ(state.at("running"), true);
    EXPECT_EQ(state.at("counts"), (units::Json{{"updated", 3}, {"failed", 1}, {"skipped", 0}}));
    EXPECT_EQ(state.at("units_per_hour"), 9.0);
    EXPECT_EQ(state.at("records"),
              (units::Json{{"waiting", 0}, {"since", nullptr}, {"error", nullptr}}));
    const units::Json& tile = state.at("sockets").at(0);
    EXPECT_TRUE(tile.at("phase").is_null() && tile.at("percent").is_null()) << tile.dump();
    EXPECT_EQ(tile.at("elapsed"), 2);
    EXPECT_TRUE(tile.at("adapter_serial").is_null());
    EXPECT_EQ(state.at("sockets").at(1).at("percent"), 40);
    EXPECT_EQ(state.at("sockets").at(1).at("phase"), "logic");

    units::RecordsStatus records;
    records.waiting = 2;
    records.since = "2027-01-02T14:01:12+01:00";
    records.error = "connection refused";
    totals.records = &records;
    totals.running = false;
    const units::Json stopped = units::boardState(totals, {}, units::DayYield{});
    EXPECT_EQ(stopped.at("running"), false);
    EXPECT_EQ(stopped.at("records").at("waiting"), 2);
    EXPECT_EQ(stopped.at("records").at("error"), "connection refused");
    EXPECT_EQ(stopped.at("sockets"), units::Json::array());
}

}  // namespace
}  // namespace tessaril::test
