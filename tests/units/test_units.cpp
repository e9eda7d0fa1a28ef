// SPDX-License-Identifier: Apache-2.0
// Several units at once, on the in-memory machine: the children are scripted
// processes on the virtual clock, so the parent's scheduling, its views, its
// summary and its handling of children that fail, die or hang are exact.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestIo.h"
#include "TextRecords.h"
#include "ToolTest.h"
#include "units/AttemptRecords.h"
#include "units/UnitChildren.h"
#include "units/Units.h"

namespace tessaril::test {
namespace {

using Json = nlohmann::json;
using Script = MemoryPlatform::ScriptedProcess;

// The events of a child that updates its unit in `seconds`, ending with `status`.
Script updateScript(const std::string& port, int status, uint64_t seconds = 150,
                    const std::string& message = "updated") {
    const std::string role = port == "2" ? "RX" : "TX";
    Script script;
    script.whenArgument = port;
    const auto at = [](uint64_t ms, const std::string& line) {
        return Script::Chunk{ms, line + "\n"};
    };
    script.output = {
        at(0, R"({"event":"start","t":0.0,"firmware":"1.0.10"})"),
        at(1000, R"({"event":"port","t":1.0,"com":)" + port + R"(,"device":"mem:COM)" + port +
                     R"(","baud":115200,"found":"given"})"),
        at(1500, R"({"event":"unit","t":1.5,"role":")" + role +
                     R"(","revision":1,"firmware":"1.0.9","device":4})"),
        at(2000, R"({"event":"image","t":2.0,"phase":"logic","index":1,"file":"f.mcs",)"
                 R"("length":10,"checksum":5})"),
        at(5000, R"({"event":"progress","t":5.0,"phase":"logic","bytes":5,"total":10,)"
                 R"("percent":50})"),
    };
    if (status == EXIT_STATUS_SUCCESS) {
        script.output.push_back(at(
            seconds * 1000 - 100,
            R"({"event":"verified","t":1.0,"firmware":"1.0.10","expected":"1.0.10","matches":true})"));
    }
    script.output.push_back(at(seconds * 1000, R"({"event":"result","t":1.0,"status":)" +
                                                   std::to_string(status) + R"(,"message":")" +
                                                   message + R"(","seconds":)" +
                                                   std::to_string(seconds) + "}"));
    script.endsAtMs = seconds * 1000 + 10;
    script.status = status;
    return script;
}

// The ports as the operator would name them on the command line.
std::vector<units::NamedPort> named(const std::vector<std::string>& ports) {
    std::vector<units::NamedPort> all;
    for (const std::string& port : ports) {
        std::string problem;
        all.push_back(units::namePort(port, problem));
    }
    return all;
}

class Units : public ToolTest {
  protected:
    int run(const std::vector<std::string>& ports, bool json = false, int jobs = 0) {
        UnitsRunOptions options;
        options.ports = named(ports);
        options.unit.json = json;
        options.jobs = jobs;
        options.logDir = logs_.path();
        machine.setConsoleTerminals(false, false);
        return runUpdateOnUnits(options);
    }

    // The run's own folder under the log folder, as `latest` points to it.
    std::string runFolder() const { return logs_.file("latest"); }
    Json summaryFile() const { return Json::parse(readFile(runFolder() + "/summary.json")); }

    bool said(const std::string& text) const {
        return machine.console().find(text) != std::string::npos;
    }

    // The attempt records the runs left in the log folder, in order; none
    // when there is no such file.
    std::vector<Json> attempts() const {
        const std::string path = logs_.file("attempts.jsonl");
        return std::filesystem::exists(path) ? jsonLines(readFile(path)) : std::vector<Json>{};
    }
    std::vector<std::vector<std::string>> attemptRows() const {
        const auto rows = parseCsv(readFile(logs_.file("attempts.csv")));
        return rows ? *rows : std::vector<std::vector<std::string>>{};
    }

    TempDir logs_{"units"};
};

TEST_F(Units, EachUnitByItsOwnChildOneSummary) {
    machine.scriptProcess(updateScript("1", EXIT_STATUS_SUCCESS, 150));
    machine.scriptProcess(updateScript("2", EXIT_STATUS_SUCCESS, 160));
    machine.scriptProcess(updateScript("3", EXIT_STATUS_UPDATE_FAILED, 40,
                                       "the update failed while sending the programmable logic"));
    EXPECT_EQ(run({"1", "2", "3"}), EXIT_STATUS_SOME_UNITS_FAILED);

    const auto& started = machine.startedProcesses();
    ASSERT_EQ(started.size(), 3U);
    EXPECT_EQ(
        started[0].argv,
        (std::vector<std::string>{
            MemoryPlatform::kProgramPath, "--port", "1", "--json", "--parent", "4242", "--trace",
            std::filesystem::canonical(runFolder()).string() + "/COM1-serial.trace"}));
    // Never "COM2.log": Windows would open the port COM2 for that name.
    EXPECT_EQ(started[1].errorPath,
              std::filesystem::canonical(runFolder()).string() + "/COM2-console.log");
    // All at once: none waited for another.
    for (const auto& child : started) {
        EXPECT_EQ(child.startedAtMs, started[0].startedAtMs);
        EXPECT_TRUE(child.released);
    }
    EXPECT_EQ(machine.unreleasedProcesses(), 0);
    // The whole run lasts as long as the slowest unit.
    EXPECT_LT(machine.nowMs(), 161000U);

    // A log reads one line per event, each with its unit's port.
    EXPECT_TRUE(said("[COM2] RX revision 1, firmware 1.0.9")) << machine.console();
    EXPECT_TRUE(said("[COM1] logic 50 % (5 of 10 bytes)\r\n"));
    EXPECT_TRUE(said("[COM3] status 1: the update failed while sending the programmable logic"));
    // The table says which unit failed and why.
    EXPECT_TRUE(said("COM1        TX rev 1 XC7A100  1.0.9 -> 1.0.10       150.0  0 updated\r\n"))
        << machine.console();
    EXPECT_TRUE(
        said("COM3        TX rev 1 XC7A100  1.0.9 -> ?             40.0  1 the update "
             "failed while sending the programmable logic\r\n"));
    EXPECT_TRUE(said("2 of 3 units updated.\r\n"));

    const Json summary = summaryFile();
    EXPECT_EQ(summary.at("status"), EXIT_STATUS_SOME_UNITS_FAILED);
    ASSERT_EQ(summary.at("units").size(), 3U);
    EXPECT_EQ(summary.at("units")[1].at("port"), "COM2");
    EXPECT_EQ(summary.at("units")[1].at("console_log"), "COM2-console.log");
    EXPECT_EQ(summary.at("units")[1].at("trace"), "COM2-serial.trace");
    EXPECT_EQ(summary.at("units")[1].at("device"), "mem:COM2");
    EXPECT_EQ(summary.at("units")[1].at("firmware_after"), "1.0.10");
    EXPECT_EQ(summary.at("units")[0].at("images")[0].at("file"), "f.mcs");
    EXPECT_EQ(summary.at("units")[2].at("status"), EXIT_STATUS_UPDATE_FAILED);
}

// Every unit of the run leaves one attempt record in the log folder itself,
// beside the run's own folder, with an id of its own, who ran it and what
// for; the children are told none of that.
TEST_F(Units, EachUnitLeavesOneRecordWithAnIdOfItsOwn) {
    machine.scriptProcess(updateScript("1", EXIT_STATUS_SUCCESS, 150));
    machine.scriptProcess(updateScript("2", EXIT_STATUS_SUCCESS, 160));
    Script fails = updateScript("3", EXIT_STATUS_UPDATE_FAILED, 40);
    fails.output.back().text =
        R"({"event":"result","t":40.0,"status":1,"message":"the unit refused the checksum",)"
        R"("cause":"refused-checksum","step":"sending the programmable logic","seconds":40.0})"
        "\n";
    machine.scriptProcess(fails);
    UnitsRunOptions options;
    options.ports = named({"1", "2", "3"});
    options.logDir = logs_.path();
    options.operatorName = "Ana";
    options.workOrder = "WO-1234";
    machine.setConsoleTerminals(false, false);
    EXPECT_EQ(runUpdateOnUnits(options), EXIT_STATUS_SOME_UNITS_FAILED);

    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 3U);
    std::set<std::string> ids;
    for (const Json& record : records) {
        ids.insert(record.at("attempt_id").get<std::string>());
        EXPECT_EQ(record.at("station"), platform().hostName());
        EXPECT_EQ(record.at("operator"), "Ana");
        EXPECT_EQ(record.at("work_order"), "WO-1234");
        EXPECT_TRUE(record.at("lot").is_null());
    }
    EXPECT_EQ(ids.size(), 3U);
    // In the order they ended: the failed one first.
    EXPECT_EQ(records[0].at("device"), "mem:COM3");
    EXPECT_EQ(records[0].at("status"), EXIT_STATUS_UPDATE_FAILED);
    EXPECT_EQ(records[0].at("cause"), "refused-checksum");
    EXPECT_EQ(records[0].at("step"), "sending the programmable logic");
    EXPECT_EQ(records[1].at("device"), "mem:COM1");
    EXPECT_TRUE(records[1].at("step").is_null());
    EXPECT_EQ(records[1].at("firmware_after"), "1.0.10");
    EXPECT_EQ(records[1].at("logic_checksum"), 5);
    const std::string run = std::filesystem::canonical(runFolder()).filename().string();
    EXPECT_EQ(records[1].at("console_log"), run + "/COM1-console.log");
    EXPECT_EQ(records[1].at("trace"), run + "/COM1-serial.trace");
    // The same attempts in the CSV, under its header.
    const auto rows = attemptRows();
    ASSERT_EQ(rows.size(), 4U);
    EXPECT_EQ(rows[0].back(), "lot");
    EXPECT_EQ(rows[1][rows[0].size() - 5], records[0].at("attempt_id"));
    // Said once, before the units' lines.
    const std::string& text = machine.console();
    ASSERT_NE(text.find("Operator Ana, work order WO-1234\r\n"), std::string::npos) << text;
    EXPECT_LT(text.find("Operator Ana"), text.find("[COM1]"));
    EXPECT_EQ(text.find("Operator Ana", text.find("Operator Ana") + 1), std::string::npos);
    // Who and what for are the parent's: no child is told them.
    for (const auto& child : machine.startedProcesses()) {
        EXPECT_EQ(std::find(child.argv.begin(), child.argv.end(), "Ana"), child.argv.end());
    }
}

// A disk that fills during the run: the attempt that cannot be recorded is
// said, in neither file in part, and the next one, with room again, is whole
// on a line of its own; the units' outcome is theirs.
TEST_F(Units, AFullDiskLosesARecordWholeAndSaysSo) {
    machine.scriptProcess(updateScript("1", EXIT_STATUS_SUCCESS, 100));
    // One at a time: each later start comes after the record before it.
    machine.scriptProcessesBy([this](const std::vector<std::string>& argv) {
        const bool second = std::find(argv.begin(), argv.end(), "2") != argv.end();
        // The second record's JSON line finds the disk full half way.
        machine.limitDiskRoom(
            second ? std::optional<uint64_t>(readFile(logs_.file("attempts.jsonl")).size() / 2)
                   : std::nullopt);
        return std::optional<Script>(updateScript(second ? "2" : "3", EXIT_STATUS_SUCCESS, 100));
    });
    EXPECT_EQ(run({"1", "2", "3"}, false, 1), EXIT_STATUS_SUCCESS);
    EXPECT_TRUE(said("ERROR: the attempt of COM2 could not be recorded in " +
                     logs_.file("attempts.jsonl") + ": No space left on device.\r\n"))
        << machine.console();
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].at("device"), "mem:COM1");
    EXPECT_EQ(records[1].at("device"), "mem:COM3");
    const auto rows = attemptRows();
    ASSERT_EQ(rows.size(), 3U) << readFile(logs_.file("attempts.csv"));
    EXPECT_EQ(rows[2][rows[0].size() - 5], records[1].at("attempt_id"));
}

// A unit's child retries and skips as the parent was told to, and its record
// says how many retries it used.
TEST_F(Units, ChildrenRetryAndSkipAsTold) {
    Script script = updateScript("1", EXIT_STATUS_SUCCESS, 150);
    script.output.back().text = R"({"event":"result","t":1.0,"status":0,"message":"updated",)"
                                R"("retries":1,"seconds":150})"
                                "\n";
    machine.scriptProcess(script);
    UnitsRunOptions options;
    options.ports = named({"1"});
    options.logDir = logs_.path();
    options.unit.retries = 2;
    options.unit.skipCurrent = true;
    machine.setConsoleTerminals(false, false);
    EXPECT_EQ(runUpdateOnUnits(options), EXIT_STATUS_SUCCESS);
    ASSERT_EQ(machine.startedProcesses().size(), 1U);
    const std::vector<std::string>& argv = machine.startedProcesses()[0].argv;
    const auto retries = std::find(argv.begin(), argv.end(), "--retries");
    ASSERT_NE(retries, argv.end());
    ASSERT_NE(retries + 1, argv.end());
    EXPECT_EQ(*(retries + 1), "2");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--skip-current"), argv.end());
    EXPECT_EQ(summaryFile().at("units")[0].at("retries"), 1);
}

TEST_F(Units, AllUpdatedIsStatusZero) {
    machine.scriptProcess(updateScript("1", EXIT_STATUS_SUCCESS));
    machine.scriptProcess(updateScript("2", EXIT_STATUS_SUCCESS));
    EXPECT_EQ(run({"1", "2"}), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(summaryFile().at("status"), EXIT_STATUS_SUCCESS);
}

// --jobs bounds how many children run at once; the next starts when one ends.
TEST_F(Units, JobsBoundTheChildrenAtOnce) {
    machine.scriptProcess(updateScript("1", EXIT_STATUS_SUCCESS, 100));
    machine.scriptProcess(updateScript("2", EXIT_STATUS_SUCCESS, 50));
    machine.scriptProcess(updateScript("3", EXIT_STATUS_SUCCESS, 50));
    EXPECT_EQ(run({"1", "2", "3"}, false, 2), EXIT_STATUS_SUCCESS);
    const auto& started = machine.startedProcesses();
    ASSERT_EQ(started.size(), 3U);
    EXPECT_EQ(started[1].startedAtMs, started[0].startedAtMs);
    EXPECT_GE(started[2].startedAtMs, started[1].startedAtMs + 50000);
    EXPECT_LT(started[2].startedAtMs, started[1].startedAtMs + 51000);
}

// A port held by another program and a unit whose adapter was pulled out: the
// table and the summary name each device and its cause, not the child's own
// COM number or the last line it printed.
TEST_F(Units, FailuresNameTheirDeviceAndCause) {
    Script busy;
    busy.whenArgument = "/dev/ttyUSB2";
    busy.output = {{0, R"({"event":"start","t":0.0})"
                       "\n"},
                   {200, R"({"event":"result","t":0.2,"status":255,"message":"the port could )"
                         R"(not be opened or set up: /dev/ttyUSB2 is held by another program: )"
                         R"(close it, or wait for it to end.","cause":"port-busy","step":)"
                         R"("looking for the unit","device":"/dev/ttyUSB2","detail":"",)"
                         R"("seconds":0.2})"
                         "\n"}};
    busy.endsAtMs = 210;
    busy.status = EXIT_STATUS_PORT_FAILED;
    machine.scriptProcess(busy);
    Script unplugged = updateScript("/dev/ttyUSB3", EXIT_STATUS_UPDATE_FAILED, 40);
    unplugged.output.back().text =
        R"({"event":"result","t":40.0,"status":1,"message":"the update failed while sending )"
        R"(the programmable logic: COM2 was lost: the adapter was unplugged or the device is )"
        R"(gone.","cause":"port-lost","step":"sending the programmable logic","device":)"
        R"("/dev/ttyUSB3","detail":"","seconds":40.0})"
        "\n";
    machine.scriptProcess(unplugged);

    EXPECT_EQ(run({"/dev/ttyUSB2", "/dev/ttyUSB3"}), EXIT_STATUS_SOME_UNITS_FAILED);
    const Json units = summaryFile().at("units");
    ASSERT_EQ(units.size(), 2U);
    EXPECT_EQ(units[0].at("device"), "/dev/ttyUSB2");
    EXPECT_EQ(units[0].at("cause"), "port-busy");
    EXPECT_EQ(units[0].at("cause_text"), "/dev/ttyUSB2: the port is held by another program");
    EXPECT_EQ(units[1].at("cause"), "port-lost");
    EXPECT_EQ(units[1].at("step"), "sending the programmable logic");
    EXPECT_EQ(units[1].at("cause_text"), "/dev/ttyUSB3: the port was lost (adapter unplugged)");
    EXPECT_TRUE(said("255 /dev/ttyUSB2: the port is held by another program\r\n"))
        << machine.console();
    EXPECT_TRUE(said("1 /dev/ttyUSB3: the port was lost (adapter unplugged)\r\n"))
        << machine.console();
    // A port held elsewhere was sent nothing: no attempt, as a station has it.
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].at("device"), "/dev/ttyUSB3");
    EXPECT_EQ(records[0].at("step"), "sending the programmable logic");
}

// A unit whose trace or console log stopped being writable is still updated;
// its record says which of them is incomplete and why, and the run warns.
TEST_F(Units, IncompleteTracesAndLogsAreRecordedAndWarned) {
    Script script = updateScript("1", EXIT_STATUS_SUCCESS);
    script.output.back().text =
        R"({"event":"result","t":150.0,"status":0,"message":"updated","seconds":150.0,)"
        R"("trace":"incomplete: No space left on device",)"
        R"("log":"incomplete: File too large"})"
        "\n";
    machine.scriptProcess(script);
    machine.scriptProcess(updateScript("2", EXIT_STATUS_SUCCESS));

    EXPECT_EQ(run({"1", "2"}), EXIT_STATUS_SUCCESS);
    const Json units = summaryFile().at("units");
    ASSERT_EQ(units.size(), 2U);
    EXPECT_EQ(units[0].at("trace"), "COM1-serial.trace");
    EXPECT_EQ(units[0].at("trace_state"), "incomplete: No space left on device");
    EXPECT_EQ(units[0].at("console_log_state"), "incomplete: File too large");
    EXPECT_FALSE(units[1].contains("trace_state"));
    EXPECT_FALSE(units[1].contains("console_log_state"));
    const std::string folder = std::filesystem::canonical(runFolder()).string();
    EXPECT_TRUE(said("WARNING: " + folder +
                     "/COM1-serial.trace is incomplete: No space left on device.\r\n"))
        << machine.console();
    EXPECT_TRUE(said("WARNING: " + folder + "/COM1-console.log is incomplete: File too large.\r\n"))
        << machine.console();
}

// A child that dies, hangs or cannot start is a failed unit, never a hang of
// the parent, and the others go on.
TEST_F(Units, DeadHungOrMissingChildrenAreFailedUnits) {
    Script dies = updateScript("1", EXIT_STATUS_SUCCESS);
    dies.output.resize(3);  // up to its unit event
    dies.endsAtMs = 20000;
    dies.status = MemoryPlatform::kKilledStatus;
    machine.scriptProcess(dies);
    Script hangs;
    hangs.whenArgument = "2";
    hangs.output = {{0, R"({"event":"start","t":0.0})"
                        "\n"}};
    hangs.endsAtMs = Script::kNever;
    machine.scriptProcess(hangs);
    Script missing;
    missing.whenArgument = "3";
    missing.failsToStart = true;
    machine.scriptProcess(missing);
    machine.scriptProcess(updateScript("4", EXIT_STATUS_SUCCESS));

    EXPECT_EQ(run({"1", "2", "3", "4"}), EXIT_STATUS_SOME_UNITS_FAILED);
    const Json units = summaryFile().at("units");
    EXPECT_EQ(units[0].at("status"), MemoryPlatform::kKilledStatus);
    EXPECT_EQ(units[0].at("message"),
              "the unit's process ended without a result (exit status 137)");
    EXPECT_EQ(units[0].at("firmware_before"), "1.0.9");
    EXPECT_EQ(units[1].at("status"), EXIT_STATUS_UPDATE_FAILED);
    EXPECT_EQ(units[1].at("message"), "the unit's process said nothing for 300 s and was stopped");
    EXPECT_GT(units[1].at("seconds").get<double>(), 300.0);  // its own time, not 0
    EXPECT_TRUE(machine.startedProcesses()[1].killedAtMs.has_value());
    EXPECT_EQ(units[2].at("message"), "the unit's process could not be started");
    EXPECT_EQ(units[3].at("status"), EXIT_STATUS_SUCCESS);
    // Each is recorded once its child has ended, as a station records it: the
    // one whose child never started too, without a start of its own.
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 4U);
    std::vector<std::string> ports;
    for (const Json& record : records) {
        ports.push_back(record.at("device").get<std::string>());
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{"2", "3", "mem:COM1", "mem:COM4"}));
    for (const Json& record : records) {
        if (record.at("device") == "3") {
            EXPECT_EQ(record.at("message"), "the unit's process could not be started");
            EXPECT_TRUE(record.at("started").is_null());
        }
    }
    EXPECT_EQ(machine.unreleasedProcesses(), 0);
    EXPECT_LT(machine.nowMs(), 302000U);
}

// Each of the operator's interruptions reaches every child once; the parent
// waits for them to end as they choose and still sums up. A unit not started
// yet is not started at all.
TEST_F(Units, InterruptionsReachEveryChild) {
    for (const char* port : {"1", "2", "3"}) {
        Script script = updateScript(port, EXIT_STATUS_SUCCESS);
        // The first Ctrl-C only warns (a transfer is under way); the second stops.
        script.onInterruptions = {
            {10, "", std::nullopt},
            {200,
             R"({"event":"result","t":9.0,"status":130,"message":"stopped by the operator while )"
             R"(sending the programmable logic","seconds":9.0})"
             "\n",
             130}};
        machine.scriptProcess(script);
    }
    machine.interruptAt(8000);
    machine.interruptAt(9000);
    EXPECT_EQ(run({"1", "2", "3"}, false, 2), EXIT_STATUS_INTERRUPTED);
    const auto& started = machine.startedProcesses();
    ASSERT_EQ(started.size(), 2U);  // the third was waiting for a free job
    for (const auto& child : started) {
        EXPECT_EQ(child.interruptedAtMs.size(), 2U);
    }
    const Json units = summaryFile().at("units");
    EXPECT_EQ(units[0].at("status"), EXIT_STATUS_INTERRUPTED);
    EXPECT_EQ(units[1].at("status"), EXIT_STATUS_INTERRUPTED);
    EXPECT_EQ(units[2].at("status"), EXIT_STATUS_INTERRUPTED);
    EXPECT_EQ(units[2].at("message"), "not started: stopped by the operator");
    EXPECT_TRUE(said("0 of 3 units updated."));
    // Each unit cut short is an attempt on the record; the one never started is none.
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 2U);
    for (const Json& record : records) {
        EXPECT_EQ(record.at("status"), EXIT_STATUS_INTERRUPTED);
    }
    // The first one is told on the operator's console, once: the children's
    // own warning goes to their logs.
    const std::string warning = "Press Ctrl-C again to stop them all now.\r\n";
    const std::string& text = machine.console();
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
    EXPECT_LT(machine.nowMs(), 10000U);
}

// A supervisor's stop (SIGTERM) is passed on as a stop, once: every child ends
// at once, mid-transfer too, and the run ends with 130 after its summary.
TEST_F(Units, ASupervisorsStopReachesEveryChildAsAStop) {
    for (const char* port : {"1", "2", "3"}) {
        Script script = updateScript(port, EXIT_STATUS_SUCCESS);
        script.onTermination = Script::Reaction{
            100,
            R"({"event":"result","t":8.1,"status":130,"message":"stopped by the operator while )"
            R"(sending the programmable logic","cause":"interrupted","seconds":8.1})"
            "\n",
            130};
        machine.scriptProcess(script);
    }
    machine.terminateAt(8000);
    EXPECT_EQ(run({"1", "2", "3"}), EXIT_STATUS_INTERRUPTED);
    for (const auto& child : machine.startedProcesses()) {
        EXPECT_EQ(child.terminatedAtMs.size(), 1U);
        EXPECT_TRUE(child.interruptedAtMs.empty());
        EXPECT_FALSE(child.killedAtMs.has_value());
    }
    const Json units = summaryFile().at("units");
    for (const Json& unit : units) {
        EXPECT_EQ(unit.at("status"), EXIT_STATUS_INTERRUPTED);
        EXPECT_EQ(unit.at("cause"), "interrupted");
    }
    EXPECT_EQ(machine.unreleasedProcesses(), 0);
    EXPECT_LT(machine.nowMs(), 10000U);
}

// Two Ctrl-C's pressed back to back reach each child as two, apart enough that
// the second is not lost in the first.
TEST_F(Units, TwoQuickCtrlCsBothReachEachChild) {
    Script script = updateScript("1", EXIT_STATUS_SUCCESS);
    script.onInterruptions = {
        {10, "", std::nullopt},
        {200,
         R"({"event":"result","t":9.0,"status":130,"message":"stopped","seconds":9.0})"
         "\n",
         130}};
    machine.scriptProcess(script);
    machine.interruptAt(8000);
    machine.interruptAt(8001);
    EXPECT_EQ(run({"1"}), EXIT_STATUS_INTERRUPTED);
    const auto& sent = machine.startedProcesses()[0].interruptedAtMs;
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_GE(sent[1] - sent[0], 100U);
}

// Each run keeps its records in a folder of its own; `latest` names the last.
TEST_F(Units, ARunNeverOverwritesAnEarlierOnesRecords) {
    machine.scriptProcess(updateScript("1", EXIT_STATUS_SUCCESS, 20));
    EXPECT_EQ(run({"1"}), EXIT_STATUS_SUCCESS);
    const std::string first = std::filesystem::canonical(runFolder()).string();
    resetToolState();
    machine.scriptProcess(updateScript("1", EXIT_STATUS_UPDATE_FAILED, 20, "failed"));
    EXPECT_EQ(run({"1"}), EXIT_STATUS_SOME_UNITS_FAILED);
    const std::string second = std::filesystem::canonical(runFolder()).string();
    EXPECT_NE(first, second);
    EXPECT_EQ(Json::parse(readFile(first + "/summary.json")).at("status"), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(summaryFile().at("status"), EXIT_STATUS_SOME_UNITS_FAILED);
    EXPECT_FALSE(std::filesystem::exists(second + "/.summary.json.part"));
}

// A log folder that cannot be had ends the run before any child, with the
// cause, and with --json one result line.
TEST_F(Units, ALogFolderThatIsAFileIsRefusedWithOneResult) {
    const std::string file = logs_.file("not-a-folder");
    std::ofstream(file) << "x";
    UnitsRunOptions options;
    options.ports = named({"1"});
    options.unit.json = true;
    options.logDir = file;
    EXPECT_EQ(runUpdateOnUnits(options), EXIT_STATUS_USAGE);
    EXPECT_TRUE(machine.startedProcesses().empty());
    const Json result = Json::parse(machine.console());
    EXPECT_EQ(result.at("event"), "result");
    EXPECT_EQ(result.at("status"), EXIT_STATUS_USAGE);
    EXPECT_NE(result.at("message").get<std::string>().find(file), std::string::npos);
}

// A several-unit run's child stops with its parent.
TEST_F(Units, AChildRunStopsWithItsParent) {
    machine.attachSilentPort(3);
    PortRunOptions options;
    options.baudRate = 115200;
    options.parentProcess = 77;
    runUpdateOnPort(3, options);
    EXPECT_EQ(machine.stoppingWithParent(), 77);
}

// A child the operator's interruptions do not reach (Windows without a
// console, Wine) is stopped 30 s after the operator insisted.
TEST_F(Units, ChildThatIgnoresTheOperatorIsStopped) {
    Script deaf = updateScript("1", EXIT_STATUS_SUCCESS);
    deaf.endsAtMs = Script::kNever;
    machine.scriptProcess(deaf);
    machine.interruptAt(8000);
    machine.interruptAt(9000);
    EXPECT_EQ(run({"1"}), EXIT_STATUS_INTERRUPTED);
    ASSERT_EQ(machine.startedProcesses().size(), 1U);
    ASSERT_TRUE(machine.startedProcesses()[0].killedAtMs.has_value());
    EXPECT_GE(*machine.startedProcesses()[0].killedAtMs, 39000U);
    EXPECT_LT(*machine.startedProcesses()[0].killedAtMs, 40000U);
    EXPECT_EQ(summaryFile().at("units")[0].at("status"), EXIT_STATUS_INTERRUPTED);
}

// With --json: every child's event with its port, then one summary event; the
// messages go to standard error.
TEST_F(Units, JsonEventsWithTheirPortThenASummary) {
    machine.scriptProcess(updateScript("1", EXIT_STATUS_SUCCESS));
    machine.scriptProcess(updateScript("2", EXIT_STATUS_NOT_VERIFIED, 150, "another version"));
    EXPECT_EQ(run({"1", "2"}, true), EXIT_STATUS_SOME_UNITS_FAILED);
    std::vector<Json> events;
    std::istringstream lines(machine.console());
    for (std::string line; std::getline(lines, line);) {
        events.push_back(Json::parse(line));
    }
    ASSERT_GE(events.size(), 2U);
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_TRUE(events[i].at("port") == "COM1" || events[i].at("port") == "COM2");
    }
    EXPECT_EQ(events.front().at("event"), "start");
    const Json& summary = events.back();
    EXPECT_EQ(summary.at("event"), "summary");
    EXPECT_EQ(summary.at("status"), EXIT_STATUS_SOME_UNITS_FAILED);
    EXPECT_EQ(summary.at("units")[1].at("status"), EXIT_STATUS_NOT_VERIFIED);
    EXPECT_NE(machine.consoleError().find("1 of 2 units updated."), std::string::npos);
}

// --all-ports probes every free port side by side, then updates the units that
// answered, at the rate they answered at.
TEST_F(Units, AllPortsProbesThenUpdatesTheUnitsFound) {
    machine.attachSilentPort(1);
    machine.attachSilentPort(2);
    machine.holdPort(3);
    Script answers;
    answers.whenArgument = "mem:COM1";
    answers.output = {{6000, R"({"event":"port","t":6.0,"com":1,"device":"mem:COM1",)"
                             R"("baud":9600,"found":"probed"})"
                             "\n"},
                      {6001, R"({"event":"result","t":6.0,"status":0,"message":"found"})"
                             "\n"}};
    answers.endsAtMs = 6010;
    machine.scriptProcess(answers);
    Script silent;
    silent.whenArgument = "mem:COM2";
    silent.output = {{7000, R"({"event":"result","t":7.0,"status":1,"message":"none"})"
                            "\n"}};
    silent.endsAtMs = 7010;
    silent.status = 1;
    machine.scriptProcess(silent);
    machine.scriptProcess(updateScript("mem:COM1", EXIT_STATUS_SUCCESS));

    UnitsRunOptions options;
    options.allPorts = true;
    options.logDir = logs_.path();
    machine.setConsoleTerminals(false, false);
    EXPECT_EQ(runUpdateOnUnits(options), EXIT_STATUS_SUCCESS);
    // The probes are no attempts: one record, the update's.
    ASSERT_EQ(attempts().size(), 1U);
    EXPECT_EQ(attempts()[0].at("status"), EXIT_STATUS_SUCCESS);
    const auto& started = machine.startedProcesses();
    ASSERT_EQ(started.size(), 3U);
    EXPECT_EQ(started[0].argv,
              (std::vector<std::string>{MemoryPlatform::kProgramPath, "--port", "mem:COM1",
                                        "--json", "--parent", "4242", "--probe-only"}));
    EXPECT_EQ(started[1].startedAtMs, started[0].startedAtMs);  // side by side
    EXPECT_EQ(started[2].argv,
              (std::vector<std::string>{
                  MemoryPlatform::kProgramPath, "--port", "mem:COM1", "--json", "--parent", "4242",
                  "--baud", "9600", "--trace",
                  std::filesystem::canonical(runFolder()).string() + "/mem_COM1-serial.trace"}));
    EXPECT_TRUE(said("1 of 1 units updated."));
    // Ports only probed are told as such.
    EXPECT_TRUE(said("[mem_COM2] no unit answered")) << machine.console();
}

// A child that refuses the command line it was given can never succeed: the
// run says so plainly and ends with status 2.
TEST_F(Units, AChildsUsageErrorIsToldAndEndsWith2) {
    Script refuses;
    refuses.whenArgument = "1";
    refuses.output = {{100, R"({"event":"result","t":0.1,"status":2,"message":"--trace goes )"
                            R"(with one --port"})"
                            "\n"}};
    refuses.endsAtMs = 110;
    refuses.status = EXIT_STATUS_USAGE;
    machine.scriptProcess(refuses);
    machine.scriptProcess(updateScript("2", EXIT_STATUS_SUCCESS));
    EXPECT_EQ(run({"1", "2"}), EXIT_STATUS_USAGE);
    EXPECT_TRUE(
        said("ERROR: COM1: the tool's own run for this unit refused its command line: "
             "--trace goes with one --port. Nothing was sent to the unit"))
        << machine.console();
    EXPECT_EQ(summaryFile().at("status"), EXIT_STATUS_USAGE);
}

// --identify is a dry run: its live lines, its log lines and its table say
// what an update would do ("would send", "already current"), never that one
// was made.
TEST_F(Units, ADryRunSpeaksAsOne) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "in a log");
        resetToolState();
        machine.clearConsole();
        for (const auto& [port, firmware] :
             {std::pair{"1", "1.0.9"}, std::pair{"2", FIRMWARE_VERSION_TO_UPLOAD}}) {
            Script script = updateScript(port, EXIT_STATUS_SUCCESS, 5);
            script.output[2].text = std::string(R"({"event":"unit","t":1.5,"role":"TX",)") +
                                    R"("revision":1,"firmware":")" + firmware + R"(","device":4})" +
                                    "\n";
            script.output.resize(4);  // up to its logic image, which it would send
            script.output.push_back({3000, R"({"event":"result","t":3.0,"status":0,)"
                                           R"("message":"identified","seconds":3.0})"
                                           "\n"});
            script.endsAtMs = 3010;
            machine.scriptProcess(script);
        }
        UnitsRunOptions options;
        options.ports = named({"1", "2"});
        options.unit.identifyOnly = true;
        options.logDir = logs_.path();
        machine.setConsoleTerminals(terminal, terminal);
        EXPECT_EQ(runUpdateOnUnits(options), EXIT_STATUS_SUCCESS);
        EXPECT_TRUE(attempts().empty()) << "a dry run is no attempt";
        const std::string& text = machine.console();
        const std::string table = text.substr(text.find("Port        Variant"));
        EXPECT_NE(
            table.find(
                "1.0.9                   3.0  0 identified, would send " FIRMWARE_VERSION_TO_UPLOAD
                "\r\n"),
            std::string::npos)
            << table;
        EXPECT_NE(table.find(FIRMWARE_VERSION_TO_UPLOAD
                             "                  3.0  0 identified, already current\r\n"),
                  std::string::npos)
            << table;
        EXPECT_TRUE(said("2 of 2 units identified; nothing else was sent.\r\n"));
        EXPECT_EQ(text.find("updated"), std::string::npos) << text;
        EXPECT_EQ(text.find(" -> "), std::string::npos) << text;
        if (terminal) {
            EXPECT_NE(text.find("\rCOM1        TX rev 1 XC7A100  identifying"), std::string::npos)
                << text;
            EXPECT_EQ(text.find("  logic  "), std::string::npos) << "told as if sending:\n" << text;
        } else {
            EXPECT_TRUE(said("[COM1] started, identifying: a dry run, nothing is sent\r\n"))
                << text;
            EXPECT_TRUE(said("[COM1] would send logic image f.mcs, 10 bytes, checksum 5\r\n"))
                << text;
        }
    }
}

// On a terminal, one line per unit, redrawn in place.
TEST_F(Units, TerminalLinesRedrawnInPlace) {
    machine.scriptProcess(updateScript("1", EXIT_STATUS_SUCCESS, 20));
    machine.scriptProcess(updateScript("2", EXIT_STATUS_SUCCESS, 20));
    UnitsRunOptions options;
    options.ports = named({"1", "2"});
    EXPECT_EQ(runUpdateOnUnits(options), EXIT_STATUS_SUCCESS);
    const std::string& text = machine.console();
    EXPECT_NE(text.find("\x1b[2A\rCOM1        TX rev 1 XC7A100  logic        50 %"),
              std::string::npos)
        << text.substr(0, 600);
    EXPECT_NE(text.find("\rCOM2        RX rev 1 XC7A100  updated"), std::string::npos);
    EXPECT_EQ(text.find("[COM1]"), std::string::npos);
}

// A child that cannot start because its console log cannot be made says so,
// with the system's words; another says only that it could not start.
TEST_F(Units, AChildNotStartedForItsConsoleLogSaysSo) {
    const Json noFolder = units::notStartedResult("/no/such/folder/COM3-console.log");
    EXPECT_EQ(noFolder.at("message"),
              "its console log /no/such/folder/COM3-console.log cannot be written: No such file "
              "or directory");
    EXPECT_EQ(units::notStartedResult("").at("message"), "the unit's process could not be started");
}

}  // namespace
}  // namespace tessaril::test
