// SPDX-License-Identifier: Apache-2.0
// The yield report against a fixed journal whose answers are worked out by
// hand (YieldFixture.h says what it holds), its filters, its statistics, and
// the sources it refuses.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ToolTest.h"
#include "YieldFixture.h"
#include "units/RecordsUrl.h"
#include "units/Yield.h"

namespace tessaril::test {
namespace {

using nlohmann::json;

class YieldReport : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        folder_ = yieldfixture::folderWithJournal("tessaril-yield-");
    }
    void TearDown() override {
        std::filesystem::remove_all(folder_);
        ToolTest::TearDown();
    }

    // The report of the fixture with `options` after --yield FOLDER --json.
    json report(std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {"--yield", folder_.string(), "--json"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const size_t from = machine.console().size();
        EXPECT_EQ(runArguments(arguments), 0) << machine.consoleError();
        return json::parse(machine.console().substr(from));
    }

    std::filesystem::path folder_;
};

TEST_F(YieldReport, CountsTheFixedJournalAsWorkedOutByHand) {
    const json got = report();
    EXPECT_EQ(got["sources"][0]["records"], 83);  // 82 attempts and the one written twice
    EXPECT_EQ(got["sources"][0]["passed_over"], 1);
    EXPECT_EQ(got["duplicates"], 1);
    EXPECT_EQ(got["counted"], 82);

    // attempts, updated, failed, skipped, retries, first-pass and final yield
    // (both over the attempts not skipped: 40, 40 and 80).
    struct Row {
        const char* station;
        int attempts, updated, failed, skipped, retries;
        double firstPass, final;
    };
    const Row rows[] = {
        {"line-1", 42, 27, 13, 2, 2, 25.0 / 40, 27.0 / 40},
        {"line-2", 40, 34, 6, 0, 2, 33.0 / 40, 34.0 / 40},
        {nullptr, 82, 61, 19, 2, 4, 58.0 / 80, 61.0 / 80},
    };
    for (const Row& row : rows) {
        const json& counts = row.station == nullptr                 ? got["total"]
                             : row.station == std::string("line-1") ? got["stations"][0]
                                                                    : got["stations"][1];
        SCOPED_TRACE(row.station == nullptr ? "total" : row.station);
        if (row.station != nullptr) {
            EXPECT_EQ(counts["station"], row.station);
        }
        EXPECT_EQ(counts["attempts"], row.attempts);
        EXPECT_EQ(counts["updated"], row.updated);
        EXPECT_EQ(counts["failed"], row.failed);
        EXPECT_EQ(counts["skipped"], row.skipped);
        EXPECT_EQ(counts["retries"], row.retries);
        EXPECT_DOUBLE_EQ(counts["first_pass_yield"].get<double>(), row.firstPass);
        EXPECT_DOUBLE_EQ(counts["final_yield"].get<double>(), row.final);
    }

    // Most frequent first; the two causes of 2 in the order of their names;
    // the earlier version's failures have no step.
    const json failures = json::array({
        {{"cause", "no-answer"}, {"step", "sending the logic image"}, {"failures", 10}},
        {{"cause", "not-ready"}, {"step", "sending the firmware"}, {"failures", 4}},
        {{"cause", "lost-port"}, {"step", "restarting"}, {"failures", 2}},
        {{"cause", "no-answer"}, {"step", nullptr}, {"failures", 2}},
        {{"cause", "refused-checksum"}, {"step", "sending the logic image"}, {"failures", 1}},
    });
    EXPECT_EQ(got["failures"], failures);

    // 1-1.1: 12 of line-1's 13 failures in its 20 of 40 attempts; the chance
    // of 12 or 13 there, (C(13,12) C(27,8) + C(27,7)) / C(40,20), is under
    // 0.01 / 2. 2-1.1: all 6 of line-2's failures in its 20 of 40, C(20,6) /
    // C(40,6) = 0.0101: over 0.01 / 2, not flagged.
    struct Place {
        const char* station;
        const char* location;
        int attempts, failures;
        double p;
        bool flagged;
    };
    const Place places[] = {
        {"line-1", "1-1.1", 20, 12, (13.0 * 2220075 + 888030) / 137846528820.0, true},
        {"line-1", "1-1.2", 20, 1, 0.9999935578356045, false},
        {"line-2", "2-1.1", 20, 6, 38760.0 / 3838380, false},
        {"line-2", "2-1.2", 20, 0, 1, false},
    };
    ASSERT_EQ(got["sockets"].size(), 4U);
    ASSERT_EQ(got["adapters"].size(), 4U);
    for (size_t i = 0; i < 4; ++i) {
        const Place& place = places[i];
        SCOPED_TRACE(place.location);
        for (const json& line : {got["sockets"][i], got["adapters"][i]}) {
            EXPECT_EQ(line["station"], place.station);
            EXPECT_EQ(line["attempts"], place.attempts);
            EXPECT_EQ(line["failures"], place.failures);
            EXPECT_NEAR(line["p_value"].get<double>(), place.p, 1e-9 * place.p);
            EXPECT_EQ(line["flagged"], place.flagged);
        }
        EXPECT_EQ(got["sockets"][i]["adapter_location"], place.location);
    }
    EXPECT_EQ(got["adapters"][0]["adapter_serial"], "A1");

    // Nearest rank: TX rev 1 took 61..82 s (22 updates): the 11th and the
    // 20th; RX rev 2 101..139 s (39): the 20th and the 36th.
    const json cycles = json::array({
        {{"variant", "RX rev 2"},
         {"updated", 39},
         {"median_seconds", 120.0},
         {"p90_seconds", 136.0}},
        {{"variant", "TX rev 1"}, {"updated", 22}, {"median_seconds", 71.0}, {"p90_seconds", 80.0}},
    });
    EXPECT_EQ(got["cycle_times"], cycles);
}

TEST_F(YieldReport, FiltersByTimeStationAndWorkOrder) {
    // line-1's attempts from index 24 on end on 2 January at +01:00; at UTC
    // that day starts an hour later, from index 36 on. line-2's all do.
    const char* const saved = std::getenv("TZ");
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        std::vector<std::string> options;
        int counted;
    };
    const Case cases[] = {
        {{"--since", "2027-01-02T00:00:00+01:00"}, 18 + 40},
        {{"--since", "2027-01-01T23:00:00Z"}, 18 + 40},
        {{"--until", "2027-01-02T00:00:00+01:00"}, 24},
        {{"--since", "2027-01-02"}, 6 + 40},             // the local (UTC) day's start
        {{"--since", "2027-01-02T00:00"}, 6 + 40},       // a local time
        {{"--until", "2027-01-02T08:00:00+01:00"}, 42},  // exclusive: line-2's first is out
        {{"--since", "2027-01-02T08:00:00+01:00"}, 40},  // inclusive
        {{"--station", "line-2"}, 40},
        {{"--work-order", "WO-1"}, 21},
        {{"--work-order", "WO-2", "--station", "line-2"}, 38},  // the earlier version's have none
        {{"--station", "line-9"}, 0},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.options.front() + " " + one.options[1]);
        EXPECT_EQ(report(one.options)["counted"], one.counted);
    }
    if (saved != nullptr) {
        setenv("TZ", saved, 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(YieldReport, TheTableAndTheCsvTellTheSameReport) {
    EXPECT_EQ(runArguments({"--yield", folder_.string()}), 0);
    const std::string table = machine.console();
    EXPECT_NE(table.find("STANDS OUT"), std::string::npos) << table;
    EXPECT_NE(table.find("line-1        42      27     13       2       2     62.5 % 67.5 %"),
              std::string::npos)
        << table;
    const size_t from = machine.console().size();
    EXPECT_EQ(runArguments({"--yield", folder_.string(), "--csv"}), 0);
    const std::string csv = machine.console().substr(from);
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")).substr(0, 30), "section,station,source,adapter");
    EXPECT_NE(csv.find("\r\nsockets,line-1,,1-1.1,,,,,,,20,,,,,,,12,0.6,"), std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\r\nfailures,,,,,no-answer,sending the logic image,,,,,,,,,,,10,"),
              std::string::npos)
        << csv;
}

TEST_F(YieldReport, ShowsTheRecordsTextPrintableAndKeepsItAsDataInTheCsv) {
    std::ofstream(folder_ / "attempts.jsonl", std::ios::binary | std::ios::trunc)
        << "{\"time\":\"2027-01-02T10:00:00+01:00\",\"station\":\"\\u001b[2Jline\","
           "\"adapter_location\":\"=HYPERLINK(1)\",\"role\":\"TX\",\"revision\":1,"
           "\"retries\":0,\"seconds\":5,\"status\":1,\"cause\":\"no-answer\",\"step\":"
           "\"a, \\\"quoted\\\" step\"}\n";
    EXPECT_EQ(runArguments({"--yield", folder_.string()}), 0);
    EXPECT_EQ(machine.console().find('\x1b'), std::string::npos) << machine.console();
    EXPECT_NE(machine.console().find("\\x1b[2Jline"), std::string::npos) << machine.console();
    const size_t from = machine.console().size();
    EXPECT_EQ(runArguments({"--yield", folder_.string(), "--csv"}), 0);
    const std::string csv = machine.console().substr(from);
    EXPECT_NE(csv.find(",'=HYPERLINK(1),"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"a, \"\"quoted\"\" step\","), std::string::npos) << csv;
}

TEST_F(YieldReport, ReadsLinesAcrossChunksAndOneLongerThanAChunk) {
    // The journal is read 8 MiB at a time: lines cut by a chunk's end, and one
    // of 9 MiB (a unit that never stopped talking, its reply in `message`).
    const std::vector<std::string> lines = yieldfixture::journalLines(true);
    std::ofstream journal(folder_ / "attempts.jsonl", std::ios::binary | std::ios::trunc);
    const std::string& first = lines.front();
    journal << first.substr(0, first.size() - 2) << ",\"message\":\""
            << std::string(size_t{9} << 20, 'x') << "\"}\n";
    long written = 1;
    for (int copy = 0; copy < 1500; ++copy) {
        for (size_t i = 1; i < lines.size(); ++i, ++written) {
            journal << lines[i];
        }
    }
    journal.close();
    const json got = report();
    EXPECT_EQ(got["sources"][0]["records"], written);
    EXPECT_EQ(got["sources"][0]["passed_over"], 0);
    // Each record counted once: the earlier version's two, which have no id
    // of their own, by the id their line gives them, as in the database.
    const long counted = 82;
    EXPECT_EQ(got["counted"], counted);
    EXPECT_EQ(got["duplicates"], written - counted);
}

TEST_F(YieldReport, PassesOverALineTooLongForARecordWithoutHoldingIt) {
    // 80 MiB with no line break (a damaged journal, a block of zeros), between
    // two records, and again at the end, unended.
    const std::vector<std::string> lines = yieldfixture::journalLines();
    std::ofstream journal(folder_ / "attempts.jsonl", std::ios::binary | std::ios::trunc);
    const std::string junk(size_t{80} << 20, '\0');
    journal << lines[0] << junk << "\n" << lines[1] << junk;
    journal.close();
    const json got = report();
    EXPECT_EQ(got["sources"][0]["records"], 2);
    EXPECT_EQ(got["sources"][0]["passed_over"], 2);
}

TEST_F(YieldReport, TheTwoJournalParsersGiveTheSameRows) {
    for (const std::string& line : yieldfixture::journalLines()) {
        units::YieldRow fast;
        units::YieldRow plain;
        const std::string text = line.substr(0, line.size() - 1);
        ASSERT_EQ(units::rowOfLine(text, fast), units::rowOfLineWithNlohmann(text, plain)) << text;
        EXPECT_EQ(fast.attemptId, plain.attemptId);
        EXPECT_EQ(fast.timeUs, plain.timeUs);
        EXPECT_EQ(fast.station + fast.adapterLocation + fast.adapterSerial + fast.role +
                      fast.cause + fast.step + fast.workOrder,
                  plain.station + plain.adapterLocation + plain.adapterSerial + plain.role +
                      plain.cause + plain.step + plain.workOrder);
        EXPECT_EQ(fast.revision, plain.revision);
        EXPECT_EQ(fast.retries, plain.retries);
        EXPECT_EQ(fast.status, plain.status);
        EXPECT_EQ(fast.seconds, plain.seconds);
    }
    units::YieldRow row;
    for (const char* bad :
         {"[1,2]", "{\"time\":\"2027-01-02T10:00:00\",\"station\":\"a\",\"status\":0}",
          "{\"station\":\"a\",\"status\":0}", "{\"time\":3}", "not json"}) {
        EXPECT_FALSE(units::rowOfLine(bad, row)) << bad;
        EXPECT_FALSE(units::rowOfLineWithNlohmann(bad, row)) << bad;
    }
}

TEST(RecordsUrl, APasswordIsFoundAndNeverShown) {
    struct Case {
        const char* url;
        bool carries;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://quality@db.plant:5432/records", false,
         "postgresql://quality@db.plant:5432/records"},
        {"postgresql://quality:s3cret@db.plant/records", true,
         "postgresql://quality@db.plant/records"},
        {"postgres://:s3cret@db.plant/records", true, "postgres://@db.plant/records"},
        {"postgresql://db.plant/records?password=s3cret", true, "postgresql://db.plant/records"},
        {"postgresql://db.plant/records?sslmode=require&password=s3cret&connect_timeout=5", true,
         "postgresql://db.plant/records?sslmode=require&connect_timeout=5"},
        {"postgresql://db.plant/records?password=s3cret&sslmode=require", true,
         "postgresql://db.plant/records?sslmode=require"},
        {"postgresql://[::1]:5432/records?sslmode=require", false,
         "postgresql://[::1]:5432/records?sslmode=require"},
        {"postgresql://a@b/c?application_name=x@y", false,
         "postgresql://a@b/c?application_name=x@y"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.url);
        EXPECT_EQ(units::urlCarriesPassword(one.url), one.carries);
        EXPECT_EQ(units::urlWithoutPassword(one.url), one.shown);
    }
}

TEST(YieldStatistics, FisherExactTestGivesTheTextbookTails) {
    // The lady tasting tea: 8 cups, 4 with the milk first; she names 4 of
    // which 3 (P = 17/70) or all 4 (P = 1/70) are right.
    EXPECT_NEAR(units::fisherUpperTail(3, 4, 4, 8), 17.0 / 70, 1e-12);
    EXPECT_NEAR(units::fisherUpperTail(4, 4, 4, 8), 1.0 / 70, 1e-12);
    EXPECT_NEAR(units::fisherUpperTail(0, 4, 4, 8), 1.0, 1e-12);
    // Thousands of attempts: the coefficients would overflow a double; the
    // chance of all 50 failures of 5000 in one socket of 100 is
    // C(100,50) / C(5000,50), 10^-91.35.
    const double tiny = units::fisherUpperTail(50, 100, 50, 5000);
    EXPECT_GT(tiny, 0);
    EXPECT_NEAR(std::log10(tiny), -91.3548, 1e-3);
}

TEST(YieldStatistics, NearestRankPercentiles) {
    std::vector<double> values = {15, 20, 35, 40, 50};  // the textbook's five
    EXPECT_EQ(units::nearestRank(values, 30), 20);
    EXPECT_EQ(units::nearestRank(values, 40), 20);
    EXPECT_EQ(units::nearestRank(values, 50), 35);
    EXPECT_EQ(units::nearestRank(values, 100), 50);
    std::vector<double> one = {7};
    EXPECT_EQ(units::nearestRank(one, 90), 7);
}

TEST_F(YieldReport, RefusesWhatIsNoSourceAndSaysWhyASourceCannotBeRead) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* words;
    };
    const std::string missing = (folder_ / "gone").string();
    std::filesystem::create_directories(folder_ / "empty");
    // A journal that is a pipe (nobody writes: reading it would wait for ever)
    // or a device that never ends.
    std::filesystem::create_directories(folder_ / "pipe");
    ASSERT_EQ(::mkfifo((folder_ / "pipe" / "attempts.jsonl").c_str(), 0600), 0);
    std::filesystem::create_directories(folder_ / "zeros");
    std::filesystem::create_symlink("/dev/zero", folder_ / "zeros" / "attempts.jsonl");
    const Case cases[] = {
        {{"--yield", missing}, 2, "no such folder"},
        {{"--yield", (folder_ / "empty").string()}, 2, "no attempts.jsonl in this folder"},
        {{"--yield", (folder_ / "attempts.jsonl").string()}, 2, "not a folder"},
        {{"--yield", (folder_ / "pipe").string()}, 2, "its attempts.jsonl is not a file"},
        {{"--yield", (folder_ / "zeros").string()}, 2, "its attempts.jsonl is not a file"},
        {{"--yield", "https://example.invalid/records"},
         2,
         "neither a log folder nor a postgresql"},
        {{"--yield", "postgresql://quality:s3cret@db.plant/records"}, 2, "~/.pgpass"},
        {{"--yield", "postgres://quality@db.plant/records?password=s3cret"}, 2, "PGPASSFILE"},
        {{"--yield", folder_.string(), "--since", "2027-02-30"}, 2, "not a date"},
        {{"--yield", folder_.string(), "--until", "yesterday"}, 2, "not a date"},
        {{"--yield", folder_.string(), "--since", "2027-01-03", "--until", "2027-01-02"},
         2,
         "is not after"},
        {{"--yield", folder_.string(), "--csv", "--json"}, 2, "give one"},
        {{"--since", "2027-01-02", "--port", "COM3"}, 2, "go with --yield"},
        {{"--yield", folder_.string(), "--port", "COM3"}, 2, "exactly one of"},
#if TESSARIL_TEST_WITH_POSTGRESQL
        // A port no server listens on: refused at once, in libpq's words.
        {{"--yield", folder_.string(), "--yield", "postgresql://quality@127.0.0.1:1/records"},
         6,
         "could not be read: connection to server at \"127.0.0.1\", port 1 failed"},
#endif
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.arguments[1]);
        const size_t from = machine.consoleError().size();
        const size_t out = machine.console().size();
        EXPECT_EQ(runArguments(one.arguments), one.status);
        const std::string said = machine.consoleError().substr(from);
        EXPECT_NE(said.find(one.words), std::string::npos) << said;
        EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
        if (one.arguments.back() != "--json") {  // with --json, a result event says it
            EXPECT_EQ(machine.console().size(), out) << "no report is printed";
        }
    }
}

}  // namespace
}  // namespace tessaril::test
