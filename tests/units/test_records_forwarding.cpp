// SPDX-License-Identifier: Apache-2.0
// Forwarding the journal, in process: the database URL's password rule, the
// rows made of journal lines, and the step over the journal and its mark
// against a fake database (the real one: tests/records/).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestIo.h"
#include "ToolTest.h"
#include "cli/Options.h"
#include "units/RecordsForwarder.h"
#include "units/RecordsForwarding.h"
#include "units/RecordsUrl.h"

namespace tessaril::test {
namespace {

using units::Json;

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RecordsUrl, APasswordIsFoundInEveryFormAndNeverShown) {
    const struct {
        const char* url;
        bool carries;
        const char* shown;
    } cases[] = {
        {"postgresql://db.plant/records", false, "postgresql://db.plant/records"},
        {"postgresql://station@db.plant:5433/records?sslmode=verify-full", false,
         "postgresql://station@db.plant:5433/records?sslmode=verify-full"},
        {"postgresql://station:secret@db.plant/records", true,
         "postgresql://station@db.plant/records"},
        {"postgres://station:@db.plant/records", true, "postgres://station@db.plant/records"},
        {"postgresql://db.plant/records?password=secret", true, "postgresql://db.plant/records"},
        {"postgresql://db.plant/records?sslmode=require&password=secret&connect_timeout=3", true,
         "postgresql://db.plant/records?sslmode=require&connect_timeout=3"},
        {"postgresql://db.plant/records?p%61ssword=secret", true, "postgresql://db.plant/records"},
        {"POSTGRESQL://u:secret@h/d", true, "POSTGRESQL://u@h/d"},
        // A password with an '@' in it, escaped or not, still goes.
        {"postgresql://u:se%40cret@h/d", true, "postgresql://u@h/d"},
        {"postgresql://u:se@cret@h/d", true, "postgresql://u@h/d"},
        // An '@' after the host is no user part.
        {"postgresql://h/d?application_name=a@b", false, "postgresql://h/d?application_name=a@b"},
        {"postgresql://u:p@h?application_name=a@b", true, "postgresql://u@h?application_name=a@b"},
        // libpq's user part runs to the '@', a '?' in it included, whatever
        // follows (a parameter libpq refuses hides it from libpq's own reading).
        {"postgresql://u:se?cret@h/d", true, "postgresql://u@h/d"},
        {"postgresql://u:se?cret@h/d?bogus=1", true, "postgresql://u@h/d?bogus=1"},
        {"postgresql://u:se?cret@h/d?sslmode=require&password=x", true,
         "postgresql://u@h/d?sslmode=require"},
        // The client key's passphrase is a secret too.
        {"postgresql://h/d?sslmode=require&sslpassword=secret", true,
         "postgresql://h/d?sslmode=require"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(units::urlCarriesPassword(c.url), c.carries) << c.url;
        EXPECT_EQ(units::urlWithoutPassword(c.url), c.shown) << c.url;
        EXPECT_EQ(units::urlWithoutPassword(c.url).find("secret"), std::string::npos) << c.url;
    }
}

TEST(RecordsUrl, TheOptionTakesOnlyADatabaseUrlWithoutPasswordAndALogFolder) {
    const struct {
        std::vector<std::string> arguments;
        const char* problem;  // a part of it; "" for none
    } cases[] = {
        {{"--port", "COM3", "--log-dir", "logs", "--records", "postgresql://h/d"}, ""},
        {{"--port", "COM3", "--log-dir", "logs", "--records", "postgres://u@h/d"}, ""},
        {{"--port", "COM3", "--records", "postgresql://h/d"}, "--records needs --log-dir"},
        {{"--port", "COM3", "--log-dir", "logs", "--records", "mysql://h/d"},
         "--records takes a database URL"},
        {{"--port", "COM3", "--log-dir", "logs", "--records", "host=h dbname=d"},
         "--records takes a database URL"},
        {{"--port", "COM3", "--log-dir", "logs", "--records", "postgresql://u:secret@h/d"},
         "~/.pgpass"},
        {{"--port", "COM3", "--log-dir", "logs", "--records", "postgresql://h/d?password=secret"},
         "PGPASSFILE"},
    };
    for (const auto& c : cases) {
        cli::Options options;
        cli::OptionTable table(options);
        std::string problem = table.parse(c.arguments);
        if (problem.empty()) {
            problem = cli::problemWithOptions(options);
        }
        const std::string shown = c.arguments.back();
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(problem, "") << shown;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << shown << ": " << problem;
        }
        EXPECT_EQ(problem.find("secret"), std::string::npos) << "the password is never echoed";
    }
}

TEST(RecordsRows, AnAttemptIdIsTheRecordsOwnOrOneMadeFromTheLine) {
    const Json own = {{"attempt_id", "0190AAAA-BBBB-7CCC-8DDD-EEEEEEEEEEEE"}};
    EXPECT_EQ(units::attemptIdOf("whatever", own), "0190aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee");
    // Earlier records have none, or a hostile one: a name-based id, version 8,
    // the same for the same bytes, another for another line.
    for (const Json& record : {Json::object(), Json{{"attempt_id", "'; DROP TABLE x; --"}}}) {
        const std::string a = units::attemptIdOf("{\"time\":1}", record);
        EXPECT_EQ(a, units::attemptIdOf("{\"time\":1}", record));
        EXPECT_NE(a, units::attemptIdOf("{\"time\":2}", record));
        ASSERT_EQ(a.size(), 36U);
        EXPECT_EQ(a[14], '8') << a;
        EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
    }
}

TEST(RecordsRows, EachColumnTakesOnlyItsTypeAndTheRecordLosesItsNuls) {
    const std::string line =
        R"({"time":"2026-12-14T15:04:05+01:00","station":"s\u0000","revision":"2",)"
        R"("retries":3,"seconds":1.5,"logic_checksum":4294967295,"swapped":"yes",)"
        R"("status":99999999999,"adapter_serial":"\"x\u0001"})";
    const Json record = Json::parse(line);
    const Json row = units::databaseRow(line, record);
    EXPECT_EQ(row.at("line"), line) << "the line exactly";
    EXPECT_EQ(row.at("station"), "s\xEF\xBF\xBD");
    EXPECT_EQ(row.at("record").at("station"), "s\xEF\xBF\xBD");
    EXPECT_EQ(row.at("adapter_serial"), "\"x\x01");
    EXPECT_TRUE(row.at("revision").is_null()) << "a text is no integer";
    EXPECT_TRUE(row.at("swapped").is_null());
    EXPECT_TRUE(row.at("status").is_null()) << "beyond an integer column";
    EXPECT_TRUE(row.at("operator").is_null()) << "an earlier record has no operator";
    EXPECT_EQ(row.at("retries"), 3);
    EXPECT_EQ(row.at("logic_checksum"), 4294967295U);
    EXPECT_EQ(row.at("attempt_id"), units::attemptIdOf(line, record));
}

// A database that keeps what it is given, by attempt id; it can be down, and
// refuse the records of a station as data.
class FakeDatabase : public units::RecordsDatabase {
  public:
    bool store(const std::vector<Json>& rows, std::vector<size_t>& refused,
               std::string& error) override {
        ++calls;
        if (duringStore) {
            auto once = std::move(duringStore);
            duringStore = nullptr;
            once();
        }
        if (down) {
            error = "could not connect to server: Connection refused";
            return false;
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].at("station") == refuseStation) {
                refused.push_back(i);
                // As PostgreSQL says it: the row quoted, the record's text in it.
                error =
                    "invalid input syntax for type timestamp with time zone DETAIL: Failing "
                    "row contains (" +
                    rows[i].at("record").value("adapter_serial", "") + ")";
                continue;
            }
            ++sent[rows[i].at("attempt_id").get<std::string>()];
            lines.push_back(rows[i].at("line"));
        }
        return true;
    }
    std::function<void()> duringStore;  // another process, say, at that moment
    bool down = false;
    std::string refuseStation = "none";
    int calls = 0;
    std::map<std::string, int> sent;
    std::vector<std::string> lines;
};

class ForwardingStep : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_FALSE(dir.path().empty());
    }
    static std::string record(int n, const std::string& station = "s1") {
        return R"({"time":"2026-12-14T15:0)" + std::to_string(n % 10) +
               R"(:00+01:00","station":")" + station +
               R"(","retries":0,"seconds":1,"status":0,"cause":"","n":)" + std::to_string(n) +
               "}\n";
    }
    void append(const std::string& text) const {
        std::ofstream(dir.file("attempts.jsonl"), std::ios::app | std::ios::binary) << text;
    }
    // Steps until nothing more goes (a bounded number of times).
    void forwardAll(units::ForwardingState& state, size_t batch = units::kBatchLines) {
        for (int i = 0; i < 100; ++i) {
            const units::StepResult step = units::forwardStep(dir.path(), database, state, batch);
            warnings.insert(warnings.end(), step.warnings.begin(), step.warnings.end());
            if (step.failed || !step.more) {
                return;
            }
        }
    }
    TempDir dir{"forwarding"};
    FakeDatabase database;
    std::vector<std::string> warnings;
};

TEST_F(ForwardingStep, EveryLineGoesOnceInBatchesAndTheMarkFollows) {
    for (int n = 0; n < 7; ++n) {
        append(record(n));
    }
    units::ForwardingState state;
    forwardAll(state, 3);
    EXPECT_EQ(database.calls, 3) << "batches of 3, 3 and 1";
    EXPECT_EQ(database.lines.size(), 7U);
    EXPECT_EQ(database.lines.front() + "\n", record(0)) << "oldest first";
    EXPECT_EQ(units::waitingLines(state), 0U);
    EXPECT_EQ(state.forwarded, 7U);
    const units::JournalMark mark = units::readMark(dir.path());
    EXPECT_EQ(mark.bytes, readFile(dir.file("attempts.jsonl")).size());
    // Nothing new: nothing sent. A new line: only it.
    forwardAll(state);
    EXPECT_EQ(database.calls, 3);
    append(record(7));
    forwardAll(state);
    EXPECT_EQ(database.lines.size(), 8U);
    for (const auto& [id, times] : database.sent) {
        EXPECT_EQ(times, 1) << id;
    }
}

TEST_F(ForwardingStep, WhileTheDatabaseIsDownTheRecordsWaitAndTheMarkStays) {
    append(record(1) + record(2));
    database.down = true;
    units::ForwardingState state;
    const units::StepResult step = units::forwardStep(dir.path(), database, state);
    EXPECT_TRUE(step.failed);
    EXPECT_EQ(units::waitingLines(state), 2U);
    EXPECT_EQ(state.since, "2026-12-14T15:01:00+01:00") << "the oldest waiting record's time";
    EXPECT_NE(state.error.find("Connection refused"), std::string::npos);
    EXPECT_FALSE(dir.path().empty());
    EXPECT_EQ(units::readMark(dir.path()).bytes, 0U);
    database.down = false;
    forwardAll(state);
    EXPECT_EQ(database.lines.size(), 2U);
    EXPECT_EQ(state.error, "");
    EXPECT_EQ(state.since, "");
}

TEST_F(ForwardingStep, ALineCutByACrashIsPassedOverSaidOnceAndAWholeLineAfterItGoes) {
    append(record(1) + "{\"time\":\"2026-12-14T15:0\n" + record(2) + "[1,2]\n" + record(3));
    append("{\"time\":\"half");  // not ended yet: it waits for its end
    units::ForwardingState state;
    forwardAll(state);
    EXPECT_EQ(database.lines.size(), 3U);
    EXPECT_EQ(state.notRecords, 2U);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].rfind("WARNING: ", 0), 0U);
    EXPECT_EQ(units::waitingLines(state), 0U);
    append(" line\"}\n" + record(4));
    forwardAll(state);
    EXPECT_EQ(database.lines.size(), 5U) << "the line ended later is a record";
    EXPECT_EQ(warnings.size(), 1U);
}

TEST_F(ForwardingStep, ALineLongerThanOneReadOfTheJournalGoesAndSoDoThoseAfterIt) {
    // A unit that never stopped talking: its reply, 9 MiB, in `message`.
    std::string longOne = record(1);
    longOne.insert(longOne.size() - 2,
                   ",\"message\":\"" + std::string(size_t{9} << 20, 'x') + "\"");
    append(record(0) + longOne + record(2));
    units::ForwardingState state;
    forwardAll(state);
    ASSERT_EQ(database.lines.size(), 3U);
    EXPECT_EQ(database.lines[1] + "\n", longOne);
    EXPECT_EQ(units::waitingLines(state), 0U);
}

TEST_F(ForwardingStep, AJournalThatIsAPipeHoldsNothingUp) {
    // Nobody writes to it: opened for reading, it would wait for ever.
    ASSERT_EQ(::mkfifo(dir.file("attempts.jsonl").c_str(), 0600), 0);
    units::ForwardingState state;
    const units::StepResult step = units::forwardStep(dir.path(), database, state);
    EXPECT_TRUE(step.failed);
    EXPECT_NE(state.error.find("is not a file"), std::string::npos) << state.error;
    EXPECT_EQ(database.calls, 0);
}

// A server that takes the connection and never says a word: the run's end
// does not wait on it, and says what waits, not that all went.
TEST_F(ForwardingStep, AtTheEndADatabaseThatNeverAnswersLeavesEveryRecordWaiting) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    append(record(1) + record(2) + record(3));
    const auto forwarder = units::startRecordsForwarding(
        "postgresql://tessaril@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/t",
        dir.path());
    ASSERT_NE(forwarder, nullptr);
    const units::RecordsStatus status = forwarder->finish(300);
    EXPECT_EQ(status.waiting, 3U);
    EXPECT_EQ(units::readMark(dir.path()).bytes, 0U);
    ::close(listener);
}

TEST_F(ForwardingStep, RecordsTheDatabaseRefusesAsDataHoldUpNoOther) {
    // The one refused from a hostile adapter: the database's words quote its
    // serial, which clears a terminal and names its window.
    std::string bad = record(2, "bad");
    bad.insert(bad.size() - 2, R"(,"adapter_serial":"FT\u001b[2J\u001b]0;pwned\u0007")");
    append(record(1) + bad + record(3));
    database.refuseStation = "bad";
    units::ForwardingState state;
    forwardAll(state);
    EXPECT_EQ(database.lines.size(), 2U);
    EXPECT_EQ(state.refused, 1U);
    EXPECT_EQ(units::waitingLines(state), 0U);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find("refused"), std::string::npos);
    EXPECT_NE(warnings[0].find("pwned"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find_first_of("\x1b\x07"), std::string::npos) << warnings[0];
}

TEST_F(ForwardingStep, AReplacedJournalIsForwardedFromItsStart) {
    append(record(1) + record(2));
    units::ForwardingState state;
    forwardAll(state);
    // Another journal in its place, longer than the mark: its lines go too,
    // once the database answers; said once however often it is tried before.
    std::ofstream(dir.file("attempts.jsonl"), std::ios::trunc)
        << record(11) + record(12) + record(13);
    database.down = true;
    forwardAll(state);
    forwardAll(state);
    database.down = false;
    forwardAll(state);
    EXPECT_EQ(database.lines.size(), 5U);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find("not the journal"), std::string::npos);
}

TEST_F(ForwardingStep, AJournalReplacedBeforeAnyOfItWentIsReadAnew) {
    append(record(1) + record(2) + record(3));
    database.down = true;
    units::ForwardingState state;
    forwardAll(state);
    EXPECT_EQ(units::waitingLines(state), 3U);
    std::ofstream(dir.file("attempts.jsonl"), std::ios::trunc) << record(21);
    database.down = false;
    forwardAll(state);
    ASSERT_EQ(database.lines.size(), 1U) << state.error;
    EXPECT_EQ(database.lines[0] + "\n", record(21));
    EXPECT_EQ(units::waitingLines(state), 0U);
}

TEST_F(ForwardingStep, AMarkAnotherProcessMovedFurtherIsNeitherResentNorMovedBack) {
    append(record(1) + record(2) + record(3));
    units::ForwardingState mine;
    units::ForwardingState theirs;
    FakeDatabase other;
    // While our first line is being stored, they forward the whole journal.
    database.duringStore = [&] { units::forwardStep(dir.path(), other, theirs); };
    ASSERT_FALSE(units::forwardStep(dir.path(), database, mine, 1).failed);
    const uint64_t end = readFile(dir.file("attempts.jsonl")).size();
    EXPECT_EQ(other.lines.size(), 3U);
    EXPECT_EQ(units::readMark(dir.path()).bytes, end) << "our mark does not move theirs back";
    forwardAll(mine);
    EXPECT_EQ(database.lines.size(), 1U) << "what they sent is not sent again";
    EXPECT_EQ(units::waitingLines(mine), 0U);
}

TEST_F(ForwardingStep, TheMarkIsWrittenWholeAndAnUnreadableOneStartsAgain) {
    units::JournalMark mark;
    mark.bytes = 42;
    mark.lastLength = 7;
    mark.lastId = "0190aaaa-bbbb-7ccc-8ddd-eeeeeeeeeeee";
    ASSERT_TRUE(units::writeMark(dir.path(), mark));
    const units::JournalMark read = units::readMark(dir.path());
    EXPECT_EQ(read.bytes, 42U);
    EXPECT_EQ(read.lastLength, 7U);
    EXPECT_EQ(read.lastId, mark.lastId);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"attempts.forwarded"})
        << "no temporary stays";
    std::ofstream(dir.file("attempts.forwarded"), std::ios::trunc) << "{\"bytes\":";
    EXPECT_EQ(units::readMark(dir.path()).bytes, 0U);
}

}  // namespace
}  // namespace tessaril::test
