// SPDX-License-Identifier: Apache-2.0
// Forwarding into a real PostgreSQL: each journal line stored once and as the
// journal has it, whether the database is down at first, the tool is killed
// in the middle or two stations write at once; the schema migrated once; a
// wrong password said in words without touching the run; no password shown.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PostgresCluster.h"
#include "SimProcess.h"
#include "TessarilFwUpgrade.h"
#include "TestIo.h"
#include "TextRecords.h"
#include "units/PostgresRecords.h"
#include "units/RecordsForwarding.h"

namespace tessaril::test {
namespace {

using Clock = std::chrono::steady_clock;
using units::Json;

// A database of the test's own, owned by the tests' role: its URL.
std::string freshDatabase(const std::string& name) {
    // The name goes into the SQL unquoted, where PostgreSQL folds it to lower case, while the URL
    // returned below keeps it as given; so names must be plain lower-case words. Dropping first
    // clears what an earlier run of the same test left.
    testsupport::adminQuery("DROP DATABASE IF EXISTS t_" + name);
    testsupport::adminQuery("CREATE DATABASE t_" + name + " OWNER tessaril");
    const std::string& url = testsupport::postgresCluster().url;
    // Only what follows the last slash is exchanged: a URL ending in "/tessaril" becomes one
    // ending in "/t_down" for the name "down". User, host and port stay as they are, and the role
    // that connects owns the new database.
    return url.substr(0, url.rfind('/') + 1) + "t_" + name;
}

// The first column of `sql`'s rows, one a line; "ERROR ..." when it failed.
std::string query(const std::string& url, const std::string& sql) {
    // A connection of its own for one statement, so a polling test sees what other processes have
    // committed by then. libpq hands back an object even when connecting fails; that is why the
    // status is asked and PQfinish runs on both paths.
    PGconn* conn = PQconnectdb(url.c_str());
    std::string out;
    if (PQstatus(conn) != CONNECTION_OK) {
        out = "ERROR " + std::string(PQerrorMessage(conn));
    } else {
        PGresult* result = PQexec(conn, sql.c_str());
        // Only a statement that gives rows passes. A plain INSERT ends with PGRES_COMMAND_OK and
        // would be reported as an error, so a statement that writes needs a RETURNING clause here.
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            out = "ERROR " + std::string(PQresultErrorMessage(result));
        }
        // A failed result has no rows, so this loop leaves the error text alone. A NULL column
        // reads as an empty string, and a value with a line break in it would look like two rows.
        for (int row = 0; row < PQntuples(result); ++row) {
            out += (row > 0 ? "\n" : "") + std::string(PQgetvalue(result, row, 0));
        }
        PQclear(result);
    }
    PQfinish(conn);
    return out;
}

// Gives -1 for a refused connection or a table that is not there yet. No count can be -1, so a
// test can start polling before the station has created the table: the condition is just not met
// yet.
long countOf(const std::string& url, const std::string& sql) {
    const std::string text = query(url, sql);
    return text.rfind("ERROR", 0) == 0 || text.empty() ? -1 : std::stol(text);
}

// A station's record as the station writes it, `n` making it unique.
std::string journalLine(int n, const std::string& station = "s1") {
    // The message holds `n` itself, so two lines of one station differ whenever their numbers do;
    // the other fields only cycle. For n = 10: port /dev/ttyUSB2, adapter FT3, retries 0, status 1
    // and cause "no-answer".
    Json record;
    record["time"] = "2026-12-14T15:04:05+01:00";
    record["station"] = station;
    record["port"] = "/dev/ttyUSB" + std::to_string(n % 4);
    record["adapter_serial"] = "FT" + std::to_string(n % 7);
    record["adapter_location"] = "1-1." + std::to_string(n % 4) + ":1.0";
    record["role"] = "TX";
    record["revision"] = 2;
    record["retries"] = n % 2;
    record["seconds"] = 41.5;
    record["status"] = n % 5 == 0 ? 1 : 0;
    record["cause"] = n % 5 == 0 ? "no-answer" : "";
    record["message"] = "unit " + std::to_string(n);
    record["tool_version"] = "test";
    record["swapped"] = false;
    // Compact output on one line, with invalid UTF-8 replaced instead of throwing. The line break
    // added here is what separates the journal's records.
    return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void writeJournal(const std::string& dir, int count, const std::string& station = "s1",
                  int first = 0) {
    // Opened for appending, so it can add to a journal that a station is forwarding. The stream
    // writes out when its buffer is full, not at line ends, so a reader may meet a file that stops
    // inside a line for a moment.
    std::ofstream out(dir + "/attempts.jsonl", std::ios::binary | std::ios::app);
    for (int n = first; n < first + count; ++n) {
        out << journalLine(n, station);
    }
}

// googletest builds a new fixture for each test, so no two tests share a folder, a journal or a
// mark. The database is not part of it: a test asks freshDatabase for its own.
class Forwarding : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so without a cluster a test
        // stops here and does not wait out its time limits.
        ASSERT_FALSE(testsupport::postgresCluster().url.empty());
        // libpq finds the role's password here, in the tests and their children.
        ::setenv("PGPASSFILE", testsupport::postgresCluster().passFile.c_str(), 1);
        ASSERT_FALSE(folder.path().empty());
    }

    // A station on a socket whose adapter is never there: it forwards its
    // folder's journal and updates nothing.
    std::unique_ptr<ChildProcess> station(const std::string& logDir, const std::string& url,
                                          const std::string& output,
                                          const std::vector<std::string>& extra = {},
                                          const std::vector<std::string>& environment = {}) {
        std::vector<std::string> argv = {TESSARIL_TOOL, "--watch", "--port",    "usb-sn:NOT-THERE",
                                         "--log-dir",   logDir,    "--records", url};
        // The extra arguments follow the fixed ones. The child's error output goes to a file
        // beside its output, `output` + ".err", which the password test searches as well.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(argv, "", output, environment, output + ".err");
    }

    // Waits up to `seconds` for `done`; true when it came.
    template <typename Done>
    static bool waitFor(int seconds, Done done) {
        // The condition is looked at before the clock, so one that already holds returns at once,
        // and it gets a last look after the final pause. `done` often opens a database connection,
        // and that time is not cut off: the wait can last longer than `seconds` by one such call.
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Every journal line of `dirs` in the table once, and nothing else.
    static void expectEachLineOnce(const std::string& url, const std::vector<std::string>& dirs) {
        // A multiset keeps repeats: a line stored twice makes the two sides differ, where a plain
        // set would hide it. Comparing text works because a JSON line holds no raw line break, so
        // one row of query's answer is one record.
        std::multiset<std::string> expected;
        for (const std::string& dir : dirs) {
            for (const std::string& line : linesOf(readFile(dir + "/attempts.jsonl"))) {
                expected.insert(line);
            }
        }
        const std::vector<std::string> stored =
            linesOf(query(url, "SELECT line FROM attempts ORDER BY line"));
        EXPECT_EQ(stored.size(), expected.size());
        EXPECT_EQ(std::multiset<std::string>(stored.begin(), stored.end()), expected);
    }

    // Holds the journal itself in the tests that call forwardStep directly; tests that start the
    // tool put the journal in a subfolder and the tool's output files here.
    TempDir folder{"forwarding"};
};

TEST_F(Forwarding, AHostileRecordIsStoredAsTheJournalHasItAndOnlyOnce) {
    const std::string url = freshDatabase("hostile");
    // What a hostile adapter and unit may say, as the station writes it:
    // invalid UTF-8 replaced, the rest escaped in the JSON line.
    Json record = Json::parse(journalLine(1));
    // A quote that would end an SQL string, a statement after it, a terminal escape sequence and a
    // control byte. Reading the same text back below shows that it travelled as data.
    record["adapter_serial"] = "'); DROP TABLE attempts; --\"\x1b[2J\x01";
    // The length has to be given, because a string made from the bare literal would end at the
    // NUL: 3 letters, the NUL, "here ", two invalid bytes and " end" make 15.
    record["message"] = std::string("NUL\0here \xff\xfe end", 15);
    const std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Makes sure the case is really tested: the NUL must stand in the line as an escape.
    // PostgreSQL text cannot hold a NUL, so the message column has to differ from the record at
    // that place while the line column keeps the escape.
    ASSERT_NE(line.find("\\u0000"), std::string::npos);
    std::ofstream(folder.file("attempts.jsonl"), std::ios::binary) << line << "\n";

    units::PostgresRecords database(url);
    units::ForwardingState state;
    ASSERT_FALSE(units::forwardStep(folder.path(), database, state).failed) << state.error;
    EXPECT_EQ(query(url, "SELECT line FROM attempts"), line) << "byte for byte";
    EXPECT_EQ(query(url, "SELECT adapter_serial FROM attempts"),
              "'); DROP TABLE attempts; --\"\x1b[2J\x01");
    EXPECT_EQ(query(url, "SELECT message FROM attempts"),
              "NUL\xEF\xBF\xBDhere \xEF\xBF\xBD\xEF\xBF\xBD end")
        << "NUL and the invalid bytes as U+FFFD";
    EXPECT_EQ(query(url, "SELECT record->>'adapter_serial' FROM attempts"),
              "'); DROP TABLE attempts; --\"\x1b[2J\x01");
    // Sent again from the start (the mark lost): still one row.
    std::remove(units::markPath(folder.path()).c_str());
    // A new state goes with the removed mark: the old one could still remember how far forwarding
    // had come, and then nothing would be sent a second time.
    units::ForwardingState again;
    ASSERT_FALSE(units::forwardStep(folder.path(), database, again).failed) << again.error;
    EXPECT_EQ(countOf(url, "SELECT count(*) FROM attempts"), 1);
    EXPECT_EQ(countOf(url, "SELECT count(*) FROM tessaril_schema"), 1);
}

TEST_F(Forwarding, TwoStationsStartingTogetherMigrateOnceAndANewerSchemaIsNotWritten) {
    const std::string url = freshDatabase("migrate");
    // Four at once, each thread with its own database object and its own error slot, so the slots
    // need no lock. The threads hold references to this array and to `url`; both outlive them
    // because of the joins below.
    std::string errors[4];
    std::vector<std::thread> stations;
    for (std::string& error : errors) {
        stations.emplace_back([&url, &error] {
            units::PostgresRecords database(url);
            database.ready(error);
        });
    }
    for (std::thread& thread : stations) {
        thread.join();
    }
    for (const std::string& error : errors) {
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(query(url, "SELECT version FROM tessaril_schema"), "1");
    EXPECT_EQ(countOf(url,
                      "SELECT count(*) FROM pg_indexes WHERE tablename = 'attempts' AND indexname "
                      "LIKE 'attempts_%'"),
              5)
        << "the key and the four of time, station, adapter serial and socket";

    // RETURNING is there because query takes only statements that give rows. The row with version
    // 2 stands beside the one with version 1, and it alone must be enough for a refusal.
    query(url, "INSERT INTO tessaril_schema (version) VALUES (2) RETURNING version");
    writeJournal(folder.path(), 3);
    units::PostgresRecords newer(url);
    units::ForwardingState state;
    EXPECT_TRUE(units::forwardStep(folder.path(), newer, state).failed);
    EXPECT_NE(state.error.find("newer than this tool knows"), std::string::npos) << state.error;
    EXPECT_EQ(countOf(url, "SELECT count(*) FROM attempts"), 0);
    // The lines are counted although the step failed: three written, none sent, three waiting.
    EXPECT_EQ(units::waitingLines(state), 3U);
}

TEST_F(Forwarding, DownAtTheStartTheRecordsWaitAndGoOnceWhenItAnswers) {
    const std::string url = freshDatabase("down");
    const std::string logs = folder.file("logs");
    // The folder must be there before writeJournal, which does not check its stream: without the
    // folder the lines would be lost without a word and the test would wait for records that do
    // not exist.
    ASSERT_EQ(std::system(("mkdir -p '" + logs + "'").c_str()), 0);
    writeJournal(logs, 50);
    // Nothing listens on port 1: refused at once.
    const std::string down = "postgresql://tessaril@127.0.0.1:1/t_down";
    auto first = station(logs, down, folder.file("first.out"));
    EXPECT_TRUE(waitFor(20, [&] {
        return readFile(folder.file("first.out")).find("50 waiting") != std::string::npos;
    })) << readFile(folder.file("first.out"));
    // Exit status 0: a database that is down does not make the run a failure. The summary looked
    // for below is read only after the stop, since it belongs to the run's end.
    EXPECT_EQ(first->stop(10000), 0);
    const std::string said = readFile(folder.file("first.out"));
    EXPECT_NE(said.find("Records: 50 wait in"), std::string::npos) << said;
    EXPECT_NE(said.find("127.0.0.1"), std::string::npos) << "the database's words: " << said;
    // The mark has not moved past records that nobody stored, so the second station starts at the
    // journal's first byte.
    EXPECT_EQ(units::readMark(logs).bytes, 0U);

    // Up: the backlog goes, oldest first, each line once; a new record joins.
    auto second = station(logs, url, folder.file("second.out"));
    EXPECT_TRUE(waitFor(30, [&] { return countOf(url, "SELECT count(*) FROM attempts") == 50; }));
    // Numbering goes on at 50, after 0 to 49. A repeated number would give a line the table
    // already has, and the count would stay at 50.
    writeJournal(logs, 1, "s1", 50);
    EXPECT_TRUE(waitFor(10, [&] { return countOf(url, "SELECT count(*) FROM attempts") == 51; }));
    EXPECT_EQ(second->stop(10000), 0);
    expectEachLineOnce(url, {logs});
    EXPECT_NE(readFile(folder.file("second.out")).find("every record of"), std::string::npos)
        << readFile(folder.file("second.out"));
}

// A record the database refuses as data stays in the journal only: the run's
// end does not say that every record is in the database.
TEST_F(Forwarding, ARecordTheDatabaseRefusesIsToldAtTheEnd) {
    const std::string url = freshDatabase("refused");
    const std::string logs = folder.file("logs");
    ASSERT_EQ(std::system(("mkdir -p '" + logs + "'").c_str()), 0);
    // One good line and one refused line in the same journal: the count of 1 below shows that the
    // refusal does not take the good record with it.
    Json refused = Json::parse(journalLine(2));
    refused["cause"] = nullptr;  // the column's NOT NULL
    std::ofstream(logs + "/attempts.jsonl", std::ios::binary)
        << journalLine(1) << refused.dump() << "\n";
    auto run = station(logs, url, folder.file("run.out"));
    EXPECT_TRUE(waitFor(20, [&] {
        return readFile(folder.file("run.out")).find("refused records") != std::string::npos;
    })) << readFile(folder.file("run.out"));
    EXPECT_EQ(run->stop(10000), 0);
    const std::string said = readFile(folder.file("run.out"));
    EXPECT_EQ(countOf(url, "SELECT count(*) FROM attempts"), 1);
    EXPECT_EQ(said.find("every record of"), std::string::npos) << said;
    EXPECT_NE(said.find("but 1 it refused as data"), std::string::npos) << said;
}

TEST_F(Forwarding, KilledInTheMiddleAndStartedAgainLosesNoneAndDoublesNone) {
    const std::string url = freshDatabase("killed");
    const std::string logs = folder.file("logs");
    ASSERT_EQ(std::system(("mkdir -p '" + logs + "'").c_str()), 0);
    // The wait below looks only every 100 ms, so the backlog must take clearly longer than that to
    // forward, or the kill would come after the last row.
    constexpr int kLines = 30000;
    writeJournal(logs, kLines);
    auto first = station(logs, url, folder.file("first.out"));
    ASSERT_TRUE(waitFor(60, [&] { return countOf(url, "SELECT count(*) FROM attempts") > 0; }));
    // SIGKILL cannot be caught, so the station gets no chance to bring its mark up to date. Rows
    // may be stored that the mark does not cover; the second station may send those again, and
    // they must not be doubled.
    first->signal(SIGKILL);
    first->wait(5000);
    const long atKill = countOf(url, "SELECT count(*) FROM attempts");
    EXPECT_LT(atKill, kLines) << "killed before the end, or the test proves nothing";
    auto second = station(logs, url, folder.file("second.out"));
    EXPECT_TRUE(
        waitFor(120, [&] { return countOf(url, "SELECT count(*) FROM attempts") == kLines; }));
    EXPECT_EQ(second->stop(10000), 0);
    expectEachLineOnce(url, {logs});
}

TEST_F(Forwarding, TwoStationsForwardIntoOneDatabaseAtOnce) {
    const std::string url = freshDatabase("two");
    const std::string east = folder.file("east");
    const std::string west = folder.file("west");
    ASSERT_EQ(std::system(("mkdir -p '" + east + "' '" + west + "'").c_str()), 0);
    // Both journals use the numbers 0 to 3999, so the station's name is all that keeps their lines
    // apart and makes 8000 different records.
    writeJournal(east, 4000, "east");
    writeJournal(west, 4000, "west");
    auto a = station(east, url, folder.file("east.out"), {"--station", "east"});
    auto b = station(west, url, folder.file("west.out"), {"--station", "west"});
    EXPECT_TRUE(waitFor(90, [&] { return countOf(url, "SELECT count(*) FROM attempts") == 8000; }));
    EXPECT_EQ(a->stop(10000), 0);
    EXPECT_EQ(b->stop(10000), 0);
    expectEachLineOnce(url, {east, west});
    // Station and count are joined into one text because query returns the first column only.
    // Sorting by that text puts east before west.
    EXPECT_EQ(
        query(url, "SELECT station || ' ' || count(*) FROM attempts GROUP BY station ORDER BY 1"),
        "east 4000\nwest 4000");
}

// A station and a bench run sharing one log folder: both forward its journal,
// records appended meanwhile too; none is lost, none stored twice.
TEST_F(Forwarding, TwoProcessesForwardingOneFolderLoseNoneAndDoubleNone) {
    const std::string url = freshDatabase("shared");
    const std::string logs = folder.file("logs");
    ASSERT_EQ(std::system(("mkdir -p '" + logs + "'").c_str()), 0);
    writeJournal(logs, 6000);
    auto a = station(logs, url, folder.file("a.out"));
    auto b = station(logs, url, folder.file("b.out"));
    // Numbers 6000 to 6499, added once both processes have been started, so they may arrive while
    // either is reading the journal or moving the mark.
    writeJournal(logs, 500, "s1", 6000);
    EXPECT_TRUE(waitFor(90, [&] { return countOf(url, "SELECT count(*) FROM attempts") == 6500; }));
    EXPECT_EQ(a->stop(10000), 0);
    EXPECT_EQ(b->stop(10000), 0);
    expectEachLineOnce(url, {logs});
    // The two processes share one mark file. At the end it must stand at the journal's full size,
    // not at an earlier place that one of them wrote late.
    EXPECT_EQ(units::readMark(logs).bytes, readFile(logs + "/attempts.jsonl").size());
}

TEST_F(Forwarding, AWrongPasswordIsSaidInWordsAndTheRunEndsAsWithout) {
    const std::string url = freshDatabase("password");
    const std::string logs = folder.file("logs");
    ASSERT_EQ(std::system(("mkdir -p '" + logs + "'").c_str()), 0);
    writeJournal(logs, 2);
    const testsupport::PostgresCluster& cluster = testsupport::postgresCluster();
    {
        // The inner block closes the file, and so writes it out, before the child can read it.
        // libpq ignores a password file that group or others can access, hence the mode 0600 set
        // after it.
        std::ofstream wrong(folder.file("wrong.pgpass"));
        // The wrong password is the right one with "not-" before it. The search for the right one
        // in the output further down therefore finds either of them.
        wrong << "*:*:*:tessaril:not-" << cluster.password << "\n";
    }
    ::chmod(folder.file("wrong.pgpass").c_str(), 0600);
    // Given to this child alone. The test's own process keeps the file named in SetUp, which the
    // query at the end of the test needs.
    const std::vector<std::string> wrongPassword = {"PGPASSFILE=" + folder.file("wrong.pgpass")};
    auto run = station(logs, url, folder.file("wrong.out"), {"--json"}, wrongPassword);
    EXPECT_TRUE(waitFor(20, [&] {
        return readFile(folder.file("wrong.out")).find("password authentication failed") !=
               std::string::npos;
    })) << readFile(folder.file("wrong.out"));
    const int withWrong = run->stop(10000);
    // The same kind of station without --records: its exit status is the measure, so the test
    // holds whatever status a stopped station gives.
    auto without = std::make_unique<ChildProcess>(
        std::vector<std::string>{TESSARIL_TOOL, "--watch", "--port", "usb-sn:NOT-THERE",
                                 "--log-dir", folder.file("plain"), "--json"},
        "", folder.file("plain.out"), std::vector<std::string>{}, folder.file("plain.err"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(withWrong, without->stop(10000));
    // The records event carries the cause; no line holds the password.
    bool told = false;
    for (const std::string& line : linesOf(readFile(folder.file("wrong.out")))) {
        // Parsing without exceptions: a line that is not JSON gives a discarded value, which is no
        // object and is passed over.
        const Json event = Json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "records") {
            // One records event with the database's words is enough, but the waiting count and the
            // URL are checked in each records event that comes.
            told = told || event.at("error").get<std::string>().find(
                               "password authentication failed") != std::string::npos;
            EXPECT_EQ(event.at("waiting"), 2);
            EXPECT_EQ(event.at("url"), url);
        }
    }
    EXPECT_TRUE(told);
    for (const char* file : {"wrong.out", "wrong.out.err"}) {
        EXPECT_EQ(readFile(folder.file(file)).find(cluster.password), std::string::npos) << file;
    }
    // Asked of the catalogue, because counting the rows of a missing table would give -1. Zero
    // here means that the table was never created.
    EXPECT_EQ(countOf(url, "SELECT count(*) FROM pg_tables WHERE tablename = 'attempts'"), 0);
}

TEST_F(Forwarding, AUrlWithAPasswordIsRefusedAndNeverShown) {
    const std::string logs = folder.file("logs");
    const std::string secret = "s3cr3t-pw";
    // The three places a password can come from: before the host, among the URL's parameters, and
    // in the environment variable with no --records argument at all.
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
    } cases[] = {
        {{"--records", "postgresql://tessaril:" + secret + "@127.0.0.1:1/t"}, {}},
        {{"--records", "postgres://127.0.0.1:1/t?sslmode=disable&password=" + secret}, {}},
        {{}, {"TESSARIL_RECORDS=postgresql://u:" + secret + "@127.0.0.1:1/t"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> argv = {TESSARIL_TOOL, "--port", "usb-sn:NOT-THERE", "--log-dir",
                                         logs};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const std::string out = folder.file("out" + std::to_string(++n));
        ChildProcess tool(argv, "", out, c.environment, out + ".err");
        // Status 2 has to come from the tool by itself: nothing stops it here, so one that went on
        // to wait for its adapter would fail this line.
        EXPECT_EQ(tool.wait(20000), 2) << n;
        const std::string said = readFile(out) + readFile(out + ".err");
        EXPECT_NE(said.find(".pgpass"), std::string::npos) << said;
        EXPECT_EQ(said.find(secret), std::string::npos) << said;
    }
}

// A one-port run with --log-dir on a unit already current: its backlog and its
// own attempt go with it when the database answers; when it does not, the run
// ends as it would without, at most a few seconds later, saying how many wait
// (the backlog's ten and its own attempt).
TEST_F(Forwarding, AOnePortRunForwardsItsBacklogAndEndsAsWithoutWhenTheDatabaseIsDown) {
    const std::string url = freshDatabase("oneport");
    // The simulated unit already reports the version the tool would upload, so with --skip-current
    // the run has nothing to update and still leaves one attempt in the journal.
    SimProcess unit({"--fw-version", FIRMWARE_VERSION_TO_UPLOAD});
    const std::string line = unit.waitForPty(10000);
    ASSERT_FALSE(line.empty()) << unit.said();
    const std::string logs = folder.file("logs");
    ASSERT_EQ(std::system(("mkdir -p '" + logs + "'").c_str()), 0);
    writeJournal(logs, 10);
    // Runs the tool to its end, returns its exit status and puts the wall time, start-up included,
    // into `seconds`. Both calls use the same log folder, so the second finds what the first left
    // waiting.
    const auto run = [&](const std::string& records, const std::string& name, double& seconds) {
        const auto start = Clock::now();
        ChildProcess tool({TESSARIL_TOOL, "--port", line, "--skip-current", "--log-dir", logs,
                           "--records", records},
                          "", folder.file(name), {}, folder.file(name + ".err"));
        const int status = tool.wait(60000);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return status;
    };
    double down = 0;
    double up = 0;
    EXPECT_EQ(run("postgresql://tessaril@127.0.0.1:1/t_oneport", "down.out", down), 0);
    EXPECT_NE(readFile(folder.file("down.out")).find("Records: 11 wait in"), std::string::npos)
        << readFile(folder.file("down.out"));
    // Must come before the run with the database up, which creates the table.
    EXPECT_EQ(countOf(url, "SELECT count(*) FROM pg_tables WHERE tablename = 'attempts'"), 0);
    EXPECT_EQ(run(url, "up.out", up), 0);
    EXPECT_NE(readFile(folder.file("up.out")).find("every record of"), std::string::npos)
        << readFile(folder.file("up.out"));
    expectEachLineOnce(url, {logs});
    // Ten from the backlog, one attempt from the run that could not reach the database and one
    // from the run that could: 12.
    EXPECT_EQ(countOf(url, "SELECT count(*) FROM attempts"), 12) << "the backlog and two attempts";
    // The times are printed and not checked, as they depend on the machine.
    std::printf("one-port run: %.1f s with the database down, %.1f s with it up\n", down, up);
}

// A station's own attempt: appended to the journal, then in the database as
// the journal has it, once, while the station goes on watching.
TEST_F(Forwarding, AStationsAttemptArrivesOnceAsTheJournalHasIt) {
    const std::string url = freshDatabase("attempt");
    SimProcess unit({"--fw-version", FIRMWARE_VERSION_TO_UPLOAD});
    const std::string line = unit.waitForPty(10000);
    ASSERT_FALSE(line.empty()) << unit.said();
    const std::string logs = folder.file("logs");
    ChildProcess tool(
        {TESSARIL_TOOL, "--watch", "--port", line, "--log-dir", logs, "--records", url, "--json"},
        "", folder.file("station.out"), {}, folder.file("station.err"));
    // The count is -1 until the station has created the table, then 0, then 1 when its attempt has
    // arrived.
    EXPECT_TRUE(waitFor(60, [&] { return countOf(url, "SELECT count(*) FROM attempts") == 1; }))
        << readFile(folder.file("station.err"));
    EXPECT_EQ(tool.stop(10000), 0);
    expectEachLineOnce(url, {logs});
    // No --station was given, so the expected name is taken from the journal's first line and not
    // written into the test.
    EXPECT_EQ(query(url, "SELECT cause || ' ' || station FROM attempts"),
              "already-current " + Json::parse(linesOf(readFile(logs + "/attempts.jsonl")).at(0))
                                       .at("station")
                                       .get<std::string>());
    bool forwarded = false;
    for (const std::string& event : linesOf(readFile(folder.file("station.out")))) {
        const Json json = Json::parse(event, nullptr, false);
        // The defaults are chosen to fail: an event without "forwarded" counts as 0 and one
        // without "waiting" as 1, so only an event that states both figures can pass.
        forwarded = forwarded || (json.is_object() && json.value("event", "") == "records" &&
                                  json.value("forwarded", 0) == 1 && json.value("waiting", 1) == 0);
    }
    EXPECT_TRUE(forwarded) << "a records event tells it went";
}

}  // namespace
}  // namespace tessaril::test
