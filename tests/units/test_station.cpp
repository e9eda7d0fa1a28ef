// SPDX-License-Identifier: Apache-2.0
// The station (--watch) on the in-memory machine: adapters plugged and pulled
// on the virtual clock, probe and update children scripted by what is on each
// socket at the time they start, so which units are updated, and when, is
// exact; the attempt records are real files.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestIo.h"
#include "TextRecords.h"
#include "ToolTest.h"
#include "units/AttemptRecords.h"
#include "units/Board.h"
#include "units/BoardState.h"
#include "units/Units.h"

namespace tessaril::test {
namespace {

using Json = nlohmann::json;
using Script = MemoryPlatform::ScriptedProcess;

std::string argumentAfter(const std::vector<std::string>& argv, const std::string& option) {
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == option) {
            return argv[i + 1];
        }
    }
    return "";
}

bool has(const std::vector<std::string>& argv, const std::string& element) {
    return std::find(argv.begin(), argv.end(), element) != argv.end();
}

// A station's child that only looks at its unit: a prober of a silent socket
// (--probe-only), or the identification of an attempted socket's unit.
bool isProbe(const std::vector<std::string>& argv) {
    return has(argv, "--probe-only") || has(argv, "--identify");
}

// Ctrl-C with nothing under way ends a sleep at once; the loop's last turn
// takes at most this long.
constexpr uint64_t kInterruptionSlackMs = 100;
// While children run the station looks at them every 50 ms.
constexpr uint64_t kBusyPollSlackMs = 100;

class Station : public ToolTest {
  protected:
    // A run of the real program as a child would make it, made in this
    // process against a simulated unit: what it wrote on its standard output
    // and how long it took on the virtual clock.
    struct ChildRun {
        std::string output;
        uint64_t ms = 0;
        int status = -1;
    };

    // A unit answers on the socket `port` (as the children are given it)
    // from `fromMs` until `toMs`; an update of it ends with `status`.
    struct Presence {
        std::string port;
        uint64_t fromMs = 0;
        uint64_t toMs = Script::kNever;
        int status = EXIT_STATUS_SUCCESS;
        std::string message = "updated";
        std::string firmware = "1.0.9";  // as it answers before any update
        std::string role = "TX";
        // When an update of it succeeded: it answers with the new firmware after.
        uint64_t updatedAtMs = Script::kNever;
        std::string cause{};   // its failed update's
        std::string device{};  // as its children name it; empty: the port
        // Another program (another station) holds its port: every open fails.
        bool held = false;
        // Its children refuse the command line they are given (status 2).
        bool refused = false;
        // A unit this tool carries nothing for: it answers, but tells no variant.
        bool unknown = false;
        // When set, its children replay these runs of the real program
        // (see recordChild) instead of the scripts below.
        const std::map<std::vector<std::string>, ChildRun>* runs = nullptr;
    };

    // A child's options as a key: without the program, its parent and its
    // trace (which name this run, not the unit), in no order.
    static std::vector<std::string> childKey(std::vector<std::string> argv) {
        std::vector<std::string> key;
        for (size_t i = argv.empty() ? 0 : 1; i < argv.size(); ++i) {
            if ((argv[i] == "--parent" || argv[i] == "--trace") && i + 1 < argv.size()) {
                ++i;
            } else {
                key.push_back(argv[i]);
            }
        }
        std::sort(key.begin(), key.end());
        return key;
    }

    // Runs the real program in this process with `arguments` (as a child's,
    // without its parent) and keeps in `runs` what it wrote on its standard
    // output and how long it took on the virtual clock.
    void recordChild(std::map<std::vector<std::string>, ChildRun>& runs,
                     std::vector<std::string> arguments) {
        machine.clearConsole();
        const uint64_t from = machine.nowMs();
        ChildRun run;
        run.status = runArguments(arguments);
        run.ms = machine.nowMs() - from;
        run.output = machine.console();
        resetToolState();
        machine.clearConsole();
        arguments.insert(arguments.begin(), MemoryPlatform::kProgramPath);
        runs[childKey(arguments)] = run;
    }

    void SetUp() override {
        ToolTest::SetUp();
        machine.setConsoleTerminals(false, false);
        machine.scriptProcessesBy(
            [this](const std::vector<std::string>& argv) { return scriptFor(argv); });
    }

    // An adapter with serial number `serial` on COM `number` from `fromMs`
    // until `toMs`.
    void adapter(int number, const std::string& serial, uint64_t fromMs,
                 uint64_t toMs = Script::kNever) {
        PortIdentity identity;
        identity.usb = true;
        identity.vendorId = "0403";
        identity.productId = "6001";
        identity.serialNumber = serial;
        identity.location = "1-1." + std::to_string(number);
        machine.plugAt(fromMs, number, identity);
        if (toMs != Script::kNever) {
            machine.unplugPortAt(toMs, number);
        }
    }

    int watch(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--watch", "--log-dir", logs_.path()});
        return runArguments(arguments);
    }

    // The update children started, by the port they were given.
    std::vector<std::string> updatedPorts() const {
        std::vector<std::string> ports;
        for (const auto& child : machine.startedProcesses()) {
            if (!isProbe(child.argv)) {
                ports.push_back(argumentAfter(child.argv, "--port"));
            }
        }
        return ports;
    }

    std::vector<Json> attempts() const {
        std::vector<Json> records;
        for (const std::string& line : linesOf(readFile(logs_.file("attempts.jsonl")))) {
            records.push_back(Json::parse(line));
        }
        return records;
    }

    bool said(const std::string& text) const {
        return machine.console().find(text) != std::string::npos;
    }

    std::vector<Presence> presences;
    bool probesIgnoreStops = false;  // as a child that cannot be reached would
    TempDir logs_{"station"};

  private:
    Presence* presentOn(const std::string& port) { return presentOn(port, machine.nowMs()); }
    Presence* presentOn(const std::string& port, uint64_t now) {
        for (Presence& presence : presences) {
            if (presence.port == port && presence.fromMs <= now && now < presence.toMs) {
                return &presence;
            }
        }
        return nullptr;
    }

    std::optional<Script> scriptFor(const std::vector<std::string>& argv) {
        const std::string port = argumentAfter(argv, "--port");
        Presence* unit = presentOn(port);
        const auto at = [](uint64_t ms, const std::string& line) {
            return Script::Chunk{ms, line + "\n"};
        };
        Script script;
        // Told to stop, a probe closes its port and ends.
        if (isProbe(argv) && !probesIgnoreStops) {
            script.onTermination =
                Script::Reaction{20,
                                 R"({"event":"result","status":130,"cause":"interrupted"})"
                                 "\n",
                                 EXIT_STATUS_INTERRUPTED};
        }
        if (unit != nullptr && unit->refused) {
            script.output = {at(100, R"({"event":"result","status":2,"message":"--watch )"
                                     R"(updates units; not with --identify"})")};
            script.endsAtMs = 110;
            script.status = EXIT_STATUS_USAGE;
            return script;
        }
        if (unit != nullptr && unit->held) {
            script.output = {at(100, R"({"event":"result","status":255,"message":"held",)"
                                     R"("cause":"port-busy"})")};
            script.endsAtMs = 110;
            script.status = EXIT_STATUS_PORT_FAILED;
            return script;
        }
        if (unit != nullptr && unit->runs != nullptr) {
            const auto run = unit->runs->find(childKey(argv));
            if (run == unit->runs->end()) {
                std::string line;
                for (const std::string& argument : argv) {
                    line += " " + argument;
                }
                ADD_FAILURE() << "no run of the real program recorded for:" << line;
                return std::nullopt;
            }
            // Its output as a whole at its end: the station acts on none
            // before.
            script.output = {Script::Chunk{run->second.ms, run->second.output}};
            script.endsAtMs = run->second.ms;
            script.status = run->second.status;
            return script;
        }
        const auto unitEvent = [&](uint64_t ms) {
            const bool updated = machine.nowMs() >= unit->updatedAtMs;
            return at(ms, R"({"event":"unit","role":")" + unit->role +
                              R"(","revision":1,"firmware":")" +
                              (updated ? std::string("1.0.10") : unit->firmware) +
                              R"(","device":4,"model":"A7","fpga":"1.2"})");
        };
        if (has(argv, "--identify")) {
            if (unit != nullptr && unit->unknown) {
                script.output = {at(500, R"({"event":"port","device":")" + port +
                                             R"(","baud":115200,"found":"probed"})"),
                                 at(1000, R"({"event":"result","status":1,"message":"unknown",)"
                                          R"("cause":"unknown-unit"})")};
                script.endsAtMs = 1010;
                script.status = 1;
            } else if (unit != nullptr) {
                script.output = {at(500, R"({"event":"port","device":")" + port +
                                             R"(","baud":115200,"found":"probed"})"),
                                 unitEvent(900),
                                 at(1000, R"({"event":"result","status":0,"message":"found"})")};
                script.endsAtMs = 1010;
            } else {
                script.output = {at(3000, R"({"event":"result","status":1,"message":"none",)"
                                          R"("cause":"no-answer"})")};
                script.endsAtMs = 3010;
                script.status = 1;
            }
            return script;
        }
        if (has(argv, "--probe-only")) {
            if (unit != nullptr) {
                script.output = {at(500, R"({"event":"port","device":")" + port +
                                             R"(","baud":115200,"found":"probed"})"),
                                 at(600, R"({"event":"result","status":0,"message":"found"})")};
                script.endsAtMs = 610;
            } else if (has(argv, "--probe-every")) {
                // A prober: a silent probe every 5 s (3 s of probe, 2 s of
                // pause) until the first probe that starts with a unit there.
                const uint64_t now = machine.nowMs();
                for (uint64_t probeAt = 0;; probeAt += 5000) {
                    if (presentOn(port, now + probeAt) != nullptr) {
                        script.output.push_back(at(
                            probeAt + 600, R"({"event":"result","status":0,"message":"found"})"));
                        script.endsAtMs = probeAt + 610;
                        break;
                    }
                    if (probeAt > 3600000) {  // silent for the rest of the test
                        script.endsAtMs = Script::kNever;
                        break;
                    }
                    script.output.push_back(
                        at(probeAt + 3000, R"({"event":"probe","answered":false})"));
                }
            } else {
                script.output = {at(3000, R"({"event":"result","status":1,"message":"none"})")};
                script.endsAtMs = 3010;
                script.status = 1;
            }
            return script;
        }
        const int status = unit != nullptr ? unit->status : EXIT_STATUS_UPDATE_FAILED;
        const std::string message = unit != nullptr ? unit->message : "no unit";
        if (unit == nullptr) {
            ADD_FAILURE() << "an update started with no unit on " << port;
            return std::nullopt;
        }
        script.output = {
            at(0, R"({"event":"start","firmware":"1.0.10"})"),
            at(1000, R"({"event":"port","device":")" +
                         (unit->device.empty() ? port : unit->device) + R"(","baud":115200})"),
            unitEvent(1500),
            at(2000, R"({"event":"image","phase":"logic","index":1,"file":"f.mcs",)"
                     R"("length":10,"checksum":5})"),
            at(30000, R"({"event":"image","phase":"firmware","index":2,"file":"f.hex",)"
                      R"("length":20,"checksum":7})"),
            at(60000, Json{{"event", "result"},
                           {"status", status},
                           {"message", message},
                           {"cause", unit->cause},
                           {"seconds", 60.0}}
                          .dump()),
        };
        if (status == EXIT_STATUS_SUCCESS) {
            script.output.insert(script.output.end() - 1,
                                 at(59000, R"({"event":"verified","firmware":"1.0.10"})"));
            unit->updatedAtMs = machine.nowMs() + 59000;
        }
        script.endsAtMs = 60010;
        script.status = status;
        script.onInterruptions = {Script::Reaction{
            200,
            R"({"event":"result","status":130,"message":"stopped by the operator",)"
            R"("cause":"interrupted"})"
            "\n",
            EXIT_STATUS_INTERRUPTED}};
        return script;
    }
};

// Adapters that travel with their units, plugged one after another: each unit
// is updated once, however long it stays plugged, and its record names its
// adapter.
TEST_F(Station, EachUnitPluggedInIsUpdatedOnceAndRecorded) {
    adapter(1, "A1", 1000);
    adapter(2, "B2", 40000);
    presences = {{"mem:COM1", 1000}, {"mem:COM2", 40000}};
    machine.interruptAt(400000);
    EXPECT_EQ(watch({"--all-ports", "--only", "usb-id:0403:6001", "--station", "line-3"}),
              EXIT_STATUS_SUCCESS);

    EXPECT_EQ(updatedPorts(), (std::vector<std::string>{"mem:COM1", "mem:COM2"}));
    const auto& started = machine.startedProcesses();
    // A unit put back on the fixture by mistake is left as it is: each update
    // child is told to skip a current unit.
    for (const auto& child : started) {
        EXPECT_EQ(has(child.argv, "--skip-current"), !isProbe(child.argv));
    }
    // Probed within one listing of its plug, and updated right after it answered.
    EXPECT_LE(started.front().startedAtMs, 1000U + 2000U);
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].at("adapter_serial"), "A1");
    EXPECT_EQ(records[0].at("adapter_location"), "1-1.1");
    EXPECT_EQ(records[1].at("adapter_serial"), "B2");
    EXPECT_EQ(records[0].at("station"), "line-3");
    EXPECT_EQ(records[0].at("port"), "mem:COM1");
    EXPECT_EQ(records[0].at("device"), "mem:COM1");  // the same, by the name the events use
    EXPECT_EQ(records[0].at("firmware_before"), "1.0.9");
    EXPECT_EQ(records[0].at("fpga_before"), "A7 1.2");
    EXPECT_EQ(records[0].at("firmware_after"), "1.0.10");
    EXPECT_EQ(records[0].at("logic_length"), 10);
    EXPECT_EQ(records[0].at("firmware_checksum"), 7);
    EXPECT_EQ(records[0].at("retries"), 0);
    EXPECT_EQ(records[0].at("status"), 0);
    // Every probe of a done port is spaced 5 s: idle sockets are not hammered.
    std::vector<uint64_t> probesOfCom1;
    for (const auto& child : started) {
        if (isProbe(child.argv) && has(child.argv, "mem:COM1")) {
            probesOfCom1.push_back(child.startedAtMs);
        }
    }
    ASSERT_GT(probesOfCom1.size(), 10U);
    EXPECT_GE(probesOfCom1.back() - probesOfCom1[probesOfCom1.size() - 2], 5000U);
    EXPECT_EQ(machine.unreleasedProcesses(), 0);
    EXPECT_FALSE(said("WARNING")) << "--only was given";
    EXPECT_TRUE(said("Updated 2, failed 0, skipped 0")) << machine.console();
}

// What a board is fed: every state and event, as copies.
class FakeBoard : public units::BoardFeed {
  public:
    void publishState(const units::Json& state) override { states.push_back(state); }
    void publishEvent(const units::Json& event) override { events.push_back(event); }
    std::vector<units::Json> states;
    std::vector<units::Json> events;
};

// A board changes nothing in the station: the same children at the same
// moments, the same records and the same words, with a board as without.
// The board gets each change of a socket, each attempt as --json tells it,
// and a last state that says the station stopped.
TEST_F(Station, ABoardChangesNothingInTheStation) {
    struct Run {
        std::vector<uint64_t> startedMs;  // from the station's start
        std::vector<std::string> updated;
        std::vector<Json> records;  // without their ids and times
        std::string console;
    };
    const auto runOnce = [&](bool board) {
        const uint64_t startMs = machine.nowMs();
        const size_t startedBefore = machine.startedProcesses().size();
        adapter(1, "A1", startMs + 1000, startMs + 60000);
        adapter(2, "B2", startMs + 1000, startMs + 60000);
        Presence failing{"mem:COM2", startMs + 1000, startMs + 60000, EXIT_STATUS_UPDATE_FAILED,
                         "no answer"};
        failing.cause = "no-answer";
        presences = {{"mem:COM1", startMs + 1000, startMs + 60000}, failing};
        machine.interruptAt(startMs + 90000);
        std::vector<std::string> arguments = {"--all-ports", "--only", "usb-id:0403:6001"};
        if (board) {
            arguments.insert(arguments.end(), {"--board", "127.0.0.1:8080"});
        }
        EXPECT_EQ(watch(arguments), EXIT_STATUS_SOME_UNITS_FAILED);
        Run run;
        const auto& started = machine.startedProcesses();
        for (size_t i = startedBefore; i < started.size(); ++i) {
            run.startedMs.push_back(started[i].startedAtMs - startMs);
            if (!isProbe(started[i].argv)) {
                run.updated.push_back(argumentAfter(started[i].argv, "--port"));
            }
        }
        for (Json record : attempts()) {
            record.erase("attempt_id");
            record.erase("time");
            record.erase("started");
            record.erase("console_log");
            record.erase("trace");
            run.records.push_back(record);
        }
        // The run's folder and the clock time of a failure are the calendar's,
        // which moves on between the two runs.
        run.console = std::regex_replace(
            std::regex_replace(machine.console(), std::regex(R"(\d{4}-\d\d-\d\dT[\d-]+)"), "RUN"),
            std::regex(R"(\(\d\d:\d\d:\d\d\))"), "(TIME)");
        machine.clearConsole();
        resetToolState();
        std::filesystem::remove(logs_.file("attempts.jsonl"));
        std::filesystem::remove(logs_.file("attempts.csv"));
        return run;
    };
    const Run without = runOnce(false);
    FakeBoard board;
    units::feedBoardInstead(&board);
    const Run with = runOnce(true);
    units::feedBoardInstead(nullptr);

    ASSERT_EQ(without.records.size(), 2U);
    EXPECT_EQ(with.startedMs, without.startedMs);
    EXPECT_EQ(with.updated, without.updated);
    EXPECT_EQ(with.records, without.records);
    EXPECT_EQ(with.console, without.console);

    ASSERT_FALSE(board.states.empty());
    const units::Json& last = board.states.back();
    EXPECT_EQ(last.at("running"), false);
    EXPECT_EQ(last.at("counts"), (units::Json{{"updated", 1}, {"failed", 1}, {"skipped", 0}}));
    // The unit updated and the one failed, as their sockets showed them.
    bool shownDone = false;
    bool shownFailed = false;
    for (const units::Json& state : board.states) {
        for (const units::Json& socket : state.at("sockets")) {
            shownDone =
                shownDone || (socket.at("name") == "mem_COM1" && socket.at("state") == "done");
            shownFailed = shownFailed ||
                          (socket.at("state") == "failed" && !socket.at("cause_text").is_null());
        }
    }
    EXPECT_TRUE(shownDone && shownFailed) << last.dump();
    size_t attemptEvents = 0;
    for (const units::Json& event : board.events) {
        EXPECT_TRUE(event.contains("port")) << event.dump();
        attemptEvents += event.value("event", "") == "attempt" ? 1U : 0U;
    }
    EXPECT_EQ(attemptEvents, 2U);
    // The day's first pass per socket: 1 of 1 on the first, 0 of 1 on the second.
    EXPECT_EQ(last.at("first_pass_yield").at(0).at("first_pass"), 1) << last.dump();
    EXPECT_EQ(last.at("first_pass_yield").at(1).at("attempts"), 1);
    EXPECT_EQ(last.at("first_pass_yield").at(1).at("first_pass"), 0);
}

// --jobs bounds the updates at once; probes are not counted, and a unit found
// while the jobs are taken waits for one.
TEST_F(Station, JobsBoundTheUpdatesAtOnce) {
    adapter(1, "A1", 0);
    adapter(2, "B2", 0);
    presences = {{"1", 0}, {"2", 0}};
    machine.interruptAt(300000);
    EXPECT_EQ(watch({"--port", "1", "--port", "2", "--jobs", "1"}), EXIT_STATUS_SUCCESS);
    std::vector<uint64_t> starts;
    std::vector<uint64_t> probes;
    for (const auto& child : machine.startedProcesses()) {
        (isProbe(child.argv) ? probes : starts).push_back(child.startedAtMs);
    }
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_GE(starts[1], starts[0] + 60000U);  // after the first update's end
    EXPECT_LE(starts[1], starts[0] + 60000U + kBusyPollSlackMs);
    EXPECT_EQ(attempts().size(), 2U);
}

// A fixture whose adapter stays plugged: the unit stops answering, and the
// next one connected to the cable is a new unit.
TEST_F(Station, NextUnitOnAFixtureIsUpdated) {
    adapter(3, "A1", 0);
    presences = {{"3", 0, 150000}, {"3", 200000}};
    machine.interruptAt(400000);
    EXPECT_EQ(watch({"--port", "COM3"}), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(updatedPorts(), (std::vector<std::string>{"3", "3"}));
    const auto& started = machine.startedProcesses();
    const auto second = std::find_if(started.rbegin(), started.rend(),
                                     [](const auto& child) { return !isProbe(child.argv); });
    EXPECT_GE(second->startedAtMs, 200000U);
    EXPECT_LE(second->startedAtMs, 200000U + 5000U);
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[1].at("adapter_serial"), "A1");
    // Each attempt has files of its own in the run's folder.
    const std::string folder = logs_.file("latest");
    EXPECT_TRUE(std::filesystem::exists(folder + "/COM3-console.log"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/COM3-2-console.log"));
    EXPECT_TRUE(said("[COM3] unit gone")) << machine.console();
    EXPECT_TRUE(said("[COM3-2] status 0: updated")) << machine.console();
}

// An adapter that travels with its unit: pulled out, and another plugged into
// the same socket, is a new unit at once.
TEST_F(Station, TravellingAdapterReplacedIsANewUnit) {
    adapter(3, "A1", 0, 150000);
    adapter(3, "C3", 160000);
    presences = {{"3", 0, 150000}, {"3", 160000}};
    machine.interruptAt(400000);
    EXPECT_EQ(watch({"--port", "3"}), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(updatedPorts(), (std::vector<std::string>{"3", "3"}));
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].at("adapter_serial"), "A1");
    EXPECT_EQ(records[1].at("adapter_serial"), "C3");
    EXPECT_TRUE(said("[COM3] adapter gone")) << machine.console();
}

// An adapter pulled out while its socket is silent: its prober is stopped, and
// a unit plugged in later on another adapter there is found by a new one.
TEST_F(Station, AdapterPulledOutStopsItsProber) {
    adapter(4, "D4", 0, 10000);
    adapter(4, "E5", 30000);
    presences = {{"4", 30000}};
    machine.interruptAt(200000);
    EXPECT_EQ(watch({"--port", "4"}), EXIT_STATUS_SUCCESS);
    std::vector<uint64_t> probers;
    for (const auto& child : machine.startedProcesses()) {
        if (has(child.argv, "--probe-every")) {
            probers.push_back(child.startedAtMs);
        }
    }
    ASSERT_EQ(probers.size(), 2U);
    EXPECT_LT(probers[0], 10000U);
    EXPECT_GE(probers[1], 30000U);
    EXPECT_EQ(machine.unreleasedProcesses(), 0);
    EXPECT_TRUE(said("[COM4] adapter gone")) << machine.console();
    EXPECT_EQ(updatedPorts(), (std::vector<std::string>{"4"}));
    ASSERT_EQ(attempts().size(), 1U);
    EXPECT_EQ(attempts()[0].at("adapter_serial"), "E5");
}

// A unit already at the carried firmware, plugged in just after a listing (the
// worst moment): skipped, and its record on the disk, within 3 s of the plug,
// with nothing sent. Its probe and its update replay the real program's runs
// against a simulated unit, so the time is what the station's own waits and
// the children's exchanges cost together.
TEST_F(Station, CurrentUnitIsSkippedWithin3sOfItsPlug) {
    sim::UnitConfig config;
    config.firmwareVersion = FIRMWARE_VERSION_TO_UPLOAD;
    const sim::UnitSim& unit = addUnit(5, config);
    // The children the station may start on that socket.
    std::map<std::vector<std::string>, ChildRun> runs;
    // The silent socket's prober, then the identification of a socket whose
    // unit was attempted.
    recordChild(runs, {"--port", "5", "--json", "--probe-only", "--probe-every", "2000", "--fast"});
    recordChild(runs, {"--port", "5", "--json", "--identify", "--fast"});
    recordChild(runs, {"--port", "5", "--json", "--baud", "115200", "--fast", "--skip-current"});
    for (const auto& [key, run] : runs) {
        ASSERT_EQ(run.status, EXIT_STATUS_SUCCESS) << run.output;
    }
    for (const sim::ReceivedCommand& command : unit.commands()) {
        EXPECT_EQ(command.text.find("%fw -l"), std::string::npos) << command.text;
        EXPECT_EQ(command.text.find("%fw -h"), std::string::npos) << command.text;
    }
    EXPECT_TRUE(unit.uploads().empty());
    machine.unplugPortAt(machine.nowMs(), 5);  // until the station's adapter comes

    // The station lists the ports as it starts and every 2 s after.
    const uint64_t startMs = machine.nowMs();
    const uint64_t plugMs = startMs + 2001;
    adapter(5, "A1", plugMs);
    Presence present;
    present.port = "5";
    present.fromMs = plugMs;
    present.runs = &runs;
    presences = {present};
    machine.interruptAt(startMs + 30000);
    EXPECT_EQ(watch({"--port", "5", "--fast", "--json"}), EXIT_STATUS_SUCCESS);

    const auto& started = machine.startedProcesses();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.front().startedAtMs, startMs + 4000) << "seen at the next listing";
    EXPECT_EQ(updatedPorts(), (std::vector<std::string>{"5"}));
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].at("status"), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(records[0].at("cause"), "already-current");
    EXPECT_EQ(records[0].at("firmware_before"), FIRMWARE_VERSION_TO_UPLOAD);
    EXPECT_EQ(records[0].at("adapter_serial"), "A1");
    // The attempt event comes right after its record is on the disk; its
    // time counts from the station's start.
    double recordedAt = -1;
    for (const std::string& line : linesOf(machine.console())) {
        const Json event = Json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "attempt") {
            recordedAt = event.at("t").get<double>();
        }
    }
    ASSERT_GE(recordedAt, 0) << machine.console();
    const auto recordedMs = startMs + static_cast<uint64_t>(std::llround(recordedAt * 1000));
    EXPECT_LE(recordedMs - plugMs, 3000U) << "from the plug to the record";
    std::printf(
        "[ timing   ] plugged just after a listing: probed after %llu ms, skipped and "
        "recorded after %llu ms (virtual time)\n",
        static_cast<unsigned long long>(started.front().startedAtMs - plugMs),
        static_cast<unsigned long long>(recordedMs - plugMs));
}

// A selector names a socket before its adapter is there.
TEST_F(Station, SelectorWaitsForItsAdapter) {
    adapter(7, "Z9", 30000);
    presences = {{"mem:COM7", 30000}};
    machine.interruptAt(200000);
    EXPECT_EQ(watch({"--port", "usb-sn:Z9"}), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(updatedPorts(), (std::vector<std::string>{"mem:COM7"}));
    EXPECT_EQ(machine.startedProcesses().front().startedAtMs <= 32000U, true);
}

// --all-ports without --only warns that every port will be probed; a station
// that saw no unit ends with 0.
TEST_F(Station, AllPortsAloneWarns) {
    machine.interruptAt(5000);
    EXPECT_EQ(watch({"--all-ports"}), EXIT_STATUS_SUCCESS);
    EXPECT_TRUE(
        said("WARNING: --all-ports without --only: every serial port of this PC will be "
             "probed.\r\n"))
        << machine.console();
    EXPECT_TRUE(machine.startedProcesses().empty());
}

struct IdleCase {
    int updateStatus;
    int expected;
};

class StationStopped : public Station, public ::testing::WithParamInterface<IdleCase> {};

// Ctrl-C with no update under way ends watching at once; the status says
// whether any attempt failed.
TEST_P(StationStopped, CtrlCWhileIdleEndsAtOnce) {
    adapter(5, "A1", 0);
    presences = {{"5", 0, Script::kNever, GetParam().updateStatus, "refused, \"checksum\""}};
    machine.interruptAt(100000);
    EXPECT_EQ(watch({"--port", "5"}), GetParam().expected);
    EXPECT_LE(machine.nowMs(), 100000U + kInterruptionSlackMs);
    EXPECT_EQ(machine.unreleasedProcesses(), 0);
    EXPECT_EQ(attempts().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Statuses, StationStopped,
                         ::testing::Values(IdleCase{EXIT_STATUS_SUCCESS, EXIT_STATUS_SUCCESS},
                                           IdleCase{EXIT_STATUS_UPDATE_FAILED,
                                                    EXIT_STATUS_SOME_UNITS_FAILED}));

// Ctrl-C during an update reaches its child; the update cut short is 130,
// and is recorded as such.
TEST_F(Station, CtrlCDuringAnUpdateIsPassedOn) {
    adapter(5, "A1", 0);
    presences = {{"5", 0}};
    machine.interruptAt(20000);
    EXPECT_EQ(watch({"--port", "5", "--json"}), EXIT_STATUS_INTERRUPTED);
    const auto& started = machine.startedProcesses();
    ASSERT_EQ(updatedPorts().size(), 1U);
    EXPECT_EQ(started.back().interruptedAtMs.size(), 1U);
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].at("status"), EXIT_STATUS_INTERRUPTED);
    EXPECT_EQ(records[0].at("cause"), "interrupted");
    // With --json: the unit's events and its attempt, each with its port.
    EXPECT_TRUE(said(R"({"event":"unit",)")) << machine.console();
    const size_t attempt = machine.console().find(R"({"event":"attempt",)");
    ASSERT_NE(attempt, std::string::npos);
    const Json line = Json::parse(
        machine.console().substr(attempt, machine.console().find('\n', attempt) - attempt));
    EXPECT_EQ(line.at("port"), "COM5");
    EXPECT_EQ(line.at("device"), "5");
    EXPECT_EQ(std::count(machine.console().begin() + static_cast<std::ptrdiff_t>(attempt),
                         machine.console().end(), '\n'),
              2)
        << "the attempt, then the summary";
    EXPECT_EQ(line.at("adapter_serial"), "A1");
}

// The records are the station's history: a file already there keeps every
// line, the CSV header is written once, and each record is made durable.
TEST_F(Station, RecordsAreAppendedNeverRewritten) {
    const std::string earlierLine = R"({"time":"earlier","status":1})";
    std::ofstream(logs_.file("attempts.jsonl"), std::ios::binary) << earlierLine << "\n";
    std::ofstream(logs_.file("attempts.csv"), std::ios::binary)
        << units::attemptCsvHeader() << "earlier,row\r\n";
    adapter(5, "A1", 0);
    presences = {{"5", 0, Script::kNever, EXIT_STATUS_UPDATE_FAILED, "refused, \"checksum\""}};
    machine.interruptAt(100000);
    EXPECT_EQ(watch({"--port", "5"}), EXIT_STATUS_SOME_UNITS_FAILED);

    const std::vector<std::string> json = linesOf(readFile(logs_.file("attempts.jsonl")));
    ASSERT_EQ(json.size(), 2U);
    EXPECT_EQ(json[0], earlierLine);
    EXPECT_EQ(Json::parse(json[1]).at("message"), "refused, \"checksum\"");
    const std::string csv = readFile(logs_.file("attempts.csv"));
    const std::vector<std::string> rows = linesOf(csv);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[1], "earlier,row\r");
    EXPECT_NE(rows[2].find(R"(,"refused, ""checksum""",)"), std::string::npos) << rows[2];
    EXPECT_EQ(machine.calls("appendDurably"), 2);
}

TEST(AttemptRecords, CsvHeaderOnANewFileAndIsoTime) {
    TempDir dir("attempt-records");
    units::UnitRecord unit;
    unit.childPort = "COM3";
    unit.status = 0;
    unit.message = "line\nbreak";
    const units::Json record = units::attemptRecord(unit, "t", "s");
    // A unit that never told its device: the port its child was given, under
    // the old name and the new.
    EXPECT_EQ(record.at("port"), "COM3");
    EXPECT_EQ(record.at("device"), "COM3");
    std::string problem;
    ASSERT_TRUE(units::appendAttempt(dir.path(), record, problem)) << problem;
    ASSERT_TRUE(units::appendAttempt(dir.path(), record, problem)) << problem;
    const std::string csv = readFile(dir.file("attempts.csv"));
    EXPECT_EQ(csv.rfind(units::attemptCsvHeader(), 0), 0U);
    EXPECT_EQ(csv.find(units::attemptCsvHeader(), 1), std::string::npos);
    EXPECT_NE(csv.find("\"line\nbreak\""), std::string::npos);
    EXPECT_EQ(linesOf(readFile(dir.file("attempts.jsonl"))).size(), 2U);
    EXPECT_TRUE(std::regex_match(units::localIsoTime(1765724645),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << units::localIsoTime(1765724645);
}

// A CSV file begun by an earlier version, with fewer columns, takes rows in
// its own columns: every row lines up with the header above it.
TEST(AttemptRecords, RowsFollowTheHeaderOfAnEarlierFile) {
    TempDir dir("attempt-records-earlier");
    std::ofstream(dir.file("attempts.csv"), std::ios::binary)
        << "time,station,port,status,message\r\n";
    units::UnitRecord unit;
    unit.childPort = "/dev/ttyUSB0";
    unit.status = 1;
    unit.message = "a, b";
    std::string problem;
    ASSERT_TRUE(units::appendAttempt(dir.path(), units::attemptRecord(unit, "t", "s"), problem))
        << problem;
    const std::vector<std::string> rows = linesOf(readFile(dir.file("attempts.csv")));
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1], "t,s,/dev/ttyUSB0,1,\"a, b\"\r");
    // The JSON line keeps every field, the new ones included.
    const units::Json line = units::Json::parse(linesOf(readFile(dir.file("attempts.jsonl")))[0]);
    EXPECT_EQ(line.at("device"), "/dev/ttyUSB0");
}

// On a terminal: one line per socket and the totals.
TEST_F(Station, BoardOnATerminal) {
    machine.setConsoleTerminals(true, true);
    machine.sleepMs(600000);  // the machine's clock did not start with the station
    adapter(1, "A1", 0);
    presences = {{"1", 0}};
    machine.interruptAt(700000);
    EXPECT_EQ(watch({"--port", "1", "--port", "2"}), EXIT_STATUS_SUCCESS);
    const std::string& text = machine.console();
    EXPECT_NE(text.find("\rCOM1        A1 at 1-1.1             updating logic"), std::string::npos)
        << text.substr(0, 2000);
    EXPECT_NE(text.find("\rCOM1        A1 at 1-1.1             done, for "), std::string::npos);
    EXPECT_NE(text.find("\rCOM2                                waiting (no adapter)"),
              std::string::npos);
    EXPECT_NE(text.find("\rUpdated 1, failed 0, skipped 0; "), std::string::npos);
    // A port with no adapter has waited as long as the station has run.
    EXPECT_NE(text.find("waiting (no adapter), for 100 s\x1b[K"), std::string::npos);
}

struct SwapCase {
    const char* name;
    // The unit done first, and the one put in its place half a second after
    // it left, the adapter staying plugged.
    const char* firstFirmware;
    const char* firstCause;
    const char* nextFirmware;
    const char* nextRole;
    size_t attempts;
    bool nextUnknown = false;  // one this tool carries nothing for
};

void PrintTo(const SwapCase& c, std::ostream* out) {
    *out << c.name;
}

class StationSwap : public Station, public ::testing::WithParamInterface<SwapCase> {};

// A fixture's cable moved to another unit between two probes of a done
// socket: the station never sees a silence, and tells the new unit by its
// answers. One that answers as the done unit would (same variant, at the
// firmware carried) cannot be told, and is rightly left alone.
TEST_P(StationSwap, UnitSwappedInWithinASecondIsTold) {
    const SwapCase& c = GetParam();
    adapter(3, "A1", 0);
    Presence first{"3", 0, 100000};
    first.firmware = c.firstFirmware;
    first.cause = c.firstCause;
    Presence next{"3", 100500};
    next.firmware = c.nextFirmware;
    next.role = c.nextRole;
    next.unknown = c.nextUnknown;
    if (c.nextUnknown) {
        next.status = EXIT_STATUS_UPDATE_FAILED;
        next.cause = "unknown-unit";
    }
    presences = {first, next};
    machine.interruptAt(200000);
    EXPECT_EQ(watch({"--port", "3"}),
              c.nextUnknown ? EXIT_STATUS_SOME_UNITS_FAILED : EXIT_STATUS_SUCCESS);
    const std::vector<Json> records = attempts();
    ASSERT_EQ(records.size(), c.attempts) << machine.console();
    EXPECT_EQ(records[0].at("swapped"), false);
    if (c.attempts == 2) {
        EXPECT_EQ(records[1].at("swapped"), true);
        if (!c.nextUnknown) {
            EXPECT_EQ(records[1].at("role"), c.nextRole);
        }
        EXPECT_TRUE(said("[COM3] another unit: ")) << machine.console();
        EXPECT_FALSE(said("[COM3] unit gone")) << "no silence was seen";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationSwap,
    ::testing::Values(SwapCase{"UpdatedThenAnOlderOne", "1.0.9", "", "1.0.9", "TX", 2},
                      SwapCase{"SkippedThenAnotherVariant", FIRMWARE_VERSION_TO_UPLOAD,
                               "already-current", FIRMWARE_VERSION_TO_UPLOAD, "RX", 2},
                      SwapCase{"UpdatedThenOneJustAsCurrent", "1.0.9", "",
                               FIRMWARE_VERSION_TO_UPLOAD, "TX", 1},
                      SwapCase{"SkippedThenAnUnknownUnit", FIRMWARE_VERSION_TO_UPLOAD,
                               "already-current", FIRMWARE_VERSION_TO_UPLOAD, "", 2, true}),
    [](const auto& param) { return std::string(param.param.name); });

// Two selectors that name one adapter: refused when the adapter is there as
// the station starts; when they come to name it later, its port is served
// once, with a warning, and its unit attempted once.
TEST_F(Station, TwoSelectorsOfOneAdapterAreRefusedOrServedOnce) {
    const std::vector<std::string> selectors = {"--port", "usb-sn:A1", "--port", "usb-path:1-1.1"};
    adapter(1, "A1", 0);
    machine.interruptAt(10000);  // were it not refused
    EXPECT_EQ(watch(selectors), EXIT_STATUS_USAGE);
    EXPECT_TRUE(said("ERROR: --port usb-sn:A1 and --port usb-path:1-1.1 name the same port.\r\n"))
        << machine.console();
    EXPECT_TRUE(machine.startedProcesses().empty());

    machine.sleepMs(20000);  // past the interruption
    resetToolState();
    machine.clearConsole();
    machine.unplugPortAt(machine.nowMs(), 1);
    const uint64_t plugMs = machine.nowMs() + 5000;
    adapter(1, "A1", plugMs);
    presences = {{"mem:COM1", plugMs}};
    machine.interruptAt(plugMs + 100000);
    EXPECT_EQ(watch(selectors), EXIT_STATUS_SUCCESS) << machine.console();
    EXPECT_EQ(updatedPorts(), (std::vector<std::string>{"mem:COM1"}));
    EXPECT_EQ(attempts().size(), 1U);
    const std::string warning =
        "WARNING: --port usb-path:1-1.1 and --port usb-sn:A1 now name the same port, mem:COM1: it "
        "is served once, as usb-sn_A1.\r\n";
    const std::string& text = machine.console();
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "warned once";
}

// Stopping an idle station tells its probers to stop, so that each closes
// its port, which clears the port's exclusive flag; one that does not end is
// killed after a grace.
TEST_F(Station, StoppingIdleTellsProbersToStop) {
    for (const bool deaf : {false, true}) {
        SCOPED_TRACE(deaf ? "a prober that does not end" : "a prober that ends");
        resetToolState();
        probesIgnoreStops = deaf;
        const uint64_t startMs = machine.nowMs();
        adapter(1, "A1", startMs);
        machine.interruptAt(startMs + 20000);
        EXPECT_EQ(watch({"--port", "1"}), EXIT_STATUS_SUCCESS);
        const auto& prober = machine.startedProcesses().back();
        ASSERT_TRUE(has(prober.argv, "--probe-every"));
        ASSERT_EQ(prober.terminatedAtMs.size(), 1U);
        EXPECT_LE(prober.terminatedAtMs[0], startMs + 20000 + kInterruptionSlackMs);
        EXPECT_EQ(prober.killedAtMs.has_value(), deaf);
        EXPECT_LE(machine.nowMs(), startMs + 20000 + (deaf ? 3000 + kBusyPollSlackMs : 200));
        EXPECT_EQ(machine.unreleasedProcesses(), 0);
        machine.unplugPortAt(machine.nowMs(), 1);
    }
}

// A port held by another program (a second station on the same ports) is
// said so on the board; it is neither a silent unit nor an attempt.
TEST_F(Station, APortHeldElsewhereIsShownNotAttempted) {
    machine.setConsoleTerminals(true, true);
    adapter(1, "A1", 0);
    adapter(2, "B2", 0);
    Presence held{"1", 0};
    held.held = true;
    // A unit updated here, whose port another program takes afterwards.
    Presence done{"2", 0, 80000};
    Presence taken{"2", 80000};
    taken.held = true;
    // A port let go by the other program, its line silent: probed again.
    adapter(3, "C3", 0);
    Presence released{"3", 0, 30000};
    released.held = true;
    presences = {held, done, taken, released};
    machine.interruptAt(150000);
    EXPECT_EQ(watch({"--port", "1", "--port", "2", "--port", "3"}), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(updatedPorts(), (std::vector<std::string>{"2"}));
    EXPECT_EQ(attempts().size(), 1U);
    const std::string& text = machine.console();
    const std::string last = text.substr(text.rfind("\rCOM1 "));
    EXPECT_EQ(last.find("\rCOM1        A1 at 1-1.1             port held by another program"), 0U)
        << last;
    EXPECT_NE(last.find("\rCOM2        B2 at 1-1.2             done; now port held by another "
                        "program"),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("\rCOM3        C3 at 1-1.3             waiting, for "), std::string::npos)
        << last;
}

// A child that refuses the command line the station gave it can never
// succeed: watching ends with status 2, and says why.
TEST_F(Station, AChildsUsageErrorEndsWatchingWith2) {
    adapter(1, "A1", 0);
    Presence refusing{"1", 0};
    refusing.refused = true;
    presences = {refusing};
    machine.interruptAt(600000);  // were it not to end
    EXPECT_EQ(watch({"--port", "1"}), EXIT_STATUS_USAGE);
    EXPECT_LT(machine.nowMs(), 10000U);
    EXPECT_TRUE(
        said("[COM1] the tool's own run refused its command line: --watch updates units; "
             "not with --identify\r\n"))
        << machine.console();
    EXPECT_TRUE(
        said("ERROR: the tool's own run on COM1 refused its command line (--watch updates "
             "units; not with --identify): no unit can be updated so."))
        << machine.console();
}

// A terminal as the board's text leaves it: printable text, CR, LF, and the
// sequences the board writes (ESC[nA, ESC[K, ESC[J, ESC[H); a character past
// the last column wraps to the next row, and a narrower window wraps its rows
// again, as VTE and Windows Terminal do (the harder case: a redraw that moves
// up by the lines it drew misses). Rows are of characters, a UTF-8 sequence
// taking one column.
class Screen {
  public:
    explicit Screen(size_t columns) : columns_(columns) {}

    void resize(size_t columns) {
        columns_ = columns;
        std::vector<std::vector<std::string>> rows;
        size_t cursorRow = 0;
        for (size_t i = 0; i < rows_.size(); ++i) {
            if (i == row_) {
                cursorRow = rows.size() + std::min(column_, rows_[i].size()) / columns;
            }
            for (size_t from = 0; from == 0 || from < rows_[i].size(); from += columns) {
                const auto begin = rows_[i].begin() + static_cast<std::ptrdiff_t>(from);
                const size_t count = std::min(columns, rows_[i].size() - from);
                rows.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(count));
            }
        }
        rows_ = rows;
        row_ = cursorRow;
        column_ = std::min(column_ % columns, columns);
        moveTo(row_);
    }

    void write(const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                moveTo(row_ + 1);
            } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
                size_t end = i + 2;
                while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
                    ++end;
                }
                ASSERT_LT(end, text.size()) << "a sequence cut short";
                const std::string digits = text.substr(i + 2, end - i - 2);
                const size_t n = digits.empty() ? 1 : std::stoul(digits);
                switch (text[end]) {
                    case 'A':
                        row_ = row_ >= n ? row_ - n : 0;
                        break;
                    case 'K':
                        rows_[row_].resize(std::min(rows_[row_].size(), column_));
                        break;
                    case 'J':
                        rows_[row_].resize(std::min(rows_[row_].size(), column_));
                        rows_.resize(row_ + 1);
                        break;
                    case 'H':
                        row_ = 0;
                        column_ = 0;
                        break;
                    default:
                        ADD_FAILURE() << "a sequence the board does not write: " << text[end];
                }
                i = end;
            } else if ((static_cast<unsigned char>(c) & 0xC0U) == 0x80U && column_ > 0) {
                rows_[row_][column_ - 1] += c;  // continues the character before
            } else {
                if (column_ == columns_) {
                    moveTo(row_ + 1);
                    column_ = 0;
                }
                auto& row = rows_[row_];
                row.resize(std::max(row.size(), column_ + 1));
                row[column_++] = std::string(1, c);
            }
        }
    }

    std::vector<std::string> rows() const {
        std::vector<std::string> all;
        for (const auto& row : rows_) {
            std::string text;
            for (const std::string& character : row) {
                text += character.empty() ? " " : character;
            }
            all.push_back(text);
        }
        return all;
    }

  private:
    void moveTo(size_t row) {
        row_ = row;
        if (rows_.size() <= row_) {
            rows_.resize(row_ + 1);
        }
    }

    size_t columns_;
    std::vector<std::vector<std::string>> rows_{1};
    size_t row_ = 0;
    size_t column_ = 0;
};

// The words of the longest failure there is, and its kind's name.
std::pair<std::string, std::string> longestFailure() {
    std::pair<std::string, std::string> longest;
    for (int kind = 0; kind <= static_cast<int>(FailureKind::Other); ++kind) {
        const std::string words = failureKindWords(static_cast<FailureKind>(kind));
        if (words.size() > longest.first.size()) {
            longest = {words, failureKindName(static_cast<FailureKind>(kind))};
        }
    }
    return longest;
}

// The board on a terminal of 120 columns, then 80 after a resize: every line
// fits a row, each socket is on one row only, and a failure, with the longest
// words there are on a long device path, stays in view after its unit has
// gone. Watching ends with the failure in full.
TEST_F(Station, BoardFitsItsTerminalAndKeepsAFailureInView) {
    machine.setConsoleTerminals(true, true);
    machine.setConsoleColumns(120);
    const auto [words, cause] = longestFailure();
    const std::string device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1ABC-if00-port0";
    adapter(1, "A1", 0);
    adapter(2, "B2", 0);
    Presence failing{"1", 0, 90000, EXIT_STATUS_UPDATE_FAILED, "failed"};
    failing.cause = cause;
    failing.device = device;
    presences = {failing, {"2", 0}};
    machine.resizeConsoleAt(100000, 80);
    machine.interruptAt(130000);
    EXPECT_EQ(watch({"--port", "1", "--port", "2"}), EXIT_STATUS_SOME_UNITS_FAILED);

    const std::string& text = machine.console();
    ASSERT_EQ(machine.consoleResizes().size(), 1U);
    const size_t resizedAt = machine.consoleResizes()[0].atOffset;
    // The board as it stood on the screen just before the resize, and at the end.
    Screen screen(120);
    screen.write(text.substr(0, resizedAt));
    const std::vector<std::string> before = screen.rows();
    screen.resize(80);
    screen.write(text.substr(resizedAt));
    const std::vector<std::string> after = screen.rows();
    const std::string failedWords = "failed at ";
    for (const auto& [rows, columns] : {std::pair{before, 120U}, std::pair{after, 80U}}) {
        std::string shown;
        for (const std::string& row : rows) {
            shown += row + "|\n";
        }
        // The board's rows, then what follows it: exactly one row per socket.
        for (const char* label : {"COM1 ", "COM2 "}) {
            EXPECT_EQ(
                std::count_if(rows.begin(), rows.end(),
                              [&](const std::string& row) { return row.rfind(label, 0) == 0; }),
                1)
                << label << " at " << columns << " columns:\n"
                << shown;
        }
        const auto com1 = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
            return row.rfind("COM1 ", 0) == 0;
        });
        ASSERT_NE(com1, rows.end()) << shown;
        ASSERT_LT(com1 + 2, rows.end()) << shown;
        EXPECT_LT(com1->size(), columns) << "one column spare:\n" << shown;
        EXPECT_NE(com1->find(failedWords), std::string::npos) << shown;
        EXPECT_EQ((com1 + 1)->rfind("COM2 ", 0), 0U) << "a cut line took one row:\n" << shown;
        EXPECT_NE((com1 + 1)->find("done"), std::string::npos) << shown;
        EXPECT_EQ((com1 + 2)->rfind("Updated 1, failed 1, skipped 0; ", 0), 0U) << shown;
    }
    // Its unit had gone by the resize: the failure stays until the next unit.
    const auto com1 = std::find_if(after.begin(), after.end(), [](const std::string& row) {
        return row.rfind("COM1 ", 0) == 0;
    });
    EXPECT_TRUE(std::regex_search(*com1, std::regex(R"(failed at \d\d:\d\d:\d\d: after its)")))
        << *com1;
    // The list that ends watching tells the failure whole, with its log.
    EXPECT_NE(text.find("Failures:\r\n  COM1: TX rev 1 XC7A100, adapter A1: " + device + ": " +
                        words + " ("),
              std::string::npos)
        << text.substr(text.rfind("Watching ended"));
    EXPECT_NE(
        text.find("; console log " + std::filesystem::canonical(logs_.file("latest")).string() +
                  "/COM1-console.log\r\n"),
        std::string::npos)
        << text.substr(text.rfind("Watching ended"));
}

// At 80 columns the row of a failed socket still says why it failed: the
// cause's words are on the board, not cut off by the device named again
// before them (the socket's label names it already), for the commonest name.
TEST_F(Station, FailedRowShowsItsCauseAtEightyColumns) {
    machine.setConsoleTerminals(true, true);
    machine.setConsoleColumns(80);
    const auto [words, cause] = longestFailure();
    adapter(1, "A1", 0);
    Presence failing{"1", 0, Script::kNever, EXIT_STATUS_UPDATE_FAILED, "failed"};
    failing.cause = cause;
    failing.device = "/dev/ttyUSB0";
    presences = {failing};
    machine.interruptAt(130000);
    EXPECT_EQ(watch({"--port", "1"}), EXIT_STATUS_SOME_UNITS_FAILED);
    Screen screen(80);
    screen.write(machine.console().substr(0, machine.console().rfind("Watching ended")));
    const std::vector<std::string> rows = screen.rows();
    const auto com1 = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
        return row.rfind("COM1 ", 0) == 0;
    });
    ASSERT_NE(com1, rows.end());
    // Enough of the cause to tell it from another: its first 20 characters.
    EXPECT_NE(com1->find(words.substr(0, 20)), std::string::npos)
        << "cause \"" << words << "\" not on the row:\n"
        << *com1;
}

// An adapter's strings are the maker's and may be of double-width characters
// (full-width forms, CJK): a line of them is cut by the columns it takes on
// the terminal, not by its count of characters, or it wraps after all.
TEST(BoardLine, DoubleWidthCharactersAreCutByTheColumnsTheyTake) {
    std::string wide;
    for (int i = 0; i < 50; ++i) {
        wide += "\xef\xbc\xa1";  // U+FF21, FULLWIDTH LATIN CAPITAL LETTER A: two columns
    }
    const std::string cut = units::fitToColumns("COM1        " + wide, 79);
    const size_t characters = (cut.size() - 12) / 3;
    EXPECT_LE(12 + 2 * characters, 79U) << characters << " double-width characters kept";
}

// A terminal that moves no cursor (TERM=dumb) gets the lines of a log.
TEST_F(Station, DumbTerminalGetsPlainLines) {
    machine.setConsoleTerminals(true, true);
    machine.setConsoleColumns(0);
    adapter(1, "A1", 0);
    presences = {{"1", 0}};
    machine.interruptAt(100000);
    EXPECT_EQ(watch({"--port", "1"}), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(machine.console().find('\x1b'), std::string::npos) << machine.console();
    EXPECT_TRUE(said("[COM1] status 0: updated")) << machine.console();
}

// Who runs the station and what for head its board, cut to the terminal's
// width as every line of it is; in a log they are said once, at the start;
// and every attempt's record carries them.
TEST_F(Station, WhoAndWhatForHeadTheBoardAndTheLog) {
    const std::string lot(60, 'L');
    const std::vector<std::string> arguments = {"--port",     "1",   "--station",    "line-3",
                                                "--operator", "Ana", "--work-order", "WO-1234",
                                                "--lot",      lot};
    const std::string header = "Station line-3, operator Ana, work order WO-1234, lot " + lot;
    machine.setConsoleTerminals(true, true);
    machine.setConsoleColumns(80);
    adapter(1, "A1", 0);
    presences = {{"1", 0}};
    machine.interruptAt(100000);
    EXPECT_EQ(watch(arguments), EXIT_STATUS_SUCCESS);
    EXPECT_TRUE(said("\r" + header.substr(0, 79) + "\x1b[K\n\rCOM1        A1 at 1-1.1"))
        << machine.console().substr(0, 2000);
    EXPECT_FALSE(said(header.substr(0, 80)));
    ASSERT_EQ(attempts().size(), 1U);
    EXPECT_EQ(attempts()[0].at("station"), "line-3");
    EXPECT_EQ(attempts()[0].at("operator"), "Ana");
    EXPECT_EQ(attempts()[0].at("work_order"), "WO-1234");
    EXPECT_EQ(attempts()[0].at("lot"), lot);

    resetToolState();
    machine.clearConsole();
    machine.setConsoleTerminals(false, false);
    presences = {{"1", machine.nowMs()}};
    machine.interruptAt(machine.nowMs() + 100000);
    EXPECT_EQ(watch(arguments), EXIT_STATUS_SUCCESS);
    const std::string& text = machine.console();
    const size_t at = text.find(header + "\r\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LT(at, text.find("[COM1]"));
    EXPECT_EQ(text.find(header, at + 1), std::string::npos) << "said once";
}

// The first Ctrl-C while a unit is being updated is told on the operator's
// screen, once, above the board, which is drawn again below it.
TEST_F(Station, FirstCtrlCIsToldOnceAboveTheBoard) {
    machine.setConsoleTerminals(true, true);
    adapter(5, "A1", 0);
    presences = {{"5", 0}};
    machine.interruptAt(20000);
    EXPECT_EQ(watch({"--port", "5"}), EXIT_STATUS_INTERRUPTED);
    const std::string& text = machine.console();
    const std::string warning = "Ctrl-C: watching ends once the updates under way have ended";
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "told once";
    Screen screen(200);
    screen.write(text);
    const std::vector<std::string> rows = screen.rows();
    const auto told = std::find_if(rows.begin(), rows.end(), [&](const std::string& row) {
        return row.rfind(warning, 0) == 0;
    });
    ASSERT_NE(told, rows.end());
    ASSERT_LT(told + 1, rows.end());
    EXPECT_EQ((told + 1)->rfind("COM5 ", 0), 0U) << *(told + 1);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const std::string& row) { return row.rfind("COM5 ", 0) == 0; }),
              1);
}

// The prober a station starts on a silent socket: one process that asks the
// line again every 2 s, telling each silent probe, until a unit answers, the
// port goes, or the operator stops it.
class Prober : public ToolTest {
  protected:
    int probe() {
        return runArguments({"--port", "3", "--probe-only", "--probe-every", "2000", "--json"});
    }
    std::vector<Json> events() const {
        std::vector<Json> all;
        for (const std::string& line : linesOf(machine.console())) {
            all.push_back(Json::parse(line));  // throws, failing the test, on a bad line
        }
        return all;
    }
    int silentProbes() const {
        const auto all = events();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [](const Json& event) {
            return event.value("event", "") == "probe" && !event.value("answered", true);
        }));
    }
};

TEST_F(Prober, AsksASilentLineAgainUntilAUnitAnswers) {
    sim::UnitSim& unit = addUnit(3, 9600);
    machine.attachSilentPort(3);
    constexpr uint64_t kConnectedAtMs = 20000;
    machine.connectUnitAt(kConnectedAtMs, 3, unit);

    EXPECT_EQ(probe(), EXIT_STATUS_SUCCESS);
    const std::vector<Json> all = events();
    ASSERT_GE(all.size(), 3U) << machine.console();
    EXPECT_GE(silentProbes(), 2) << machine.console();
    const Json& result = all.back();
    EXPECT_EQ(result.value("event", ""), "result");
    EXPECT_EQ(result.value("message", ""), "a unit answers on COM3 at 9600 baud");
    // Found by the first probe that starts after the unit is there: no later
    // than one pause and one whole probe after it.
    const double probeSeconds = all[1].at("t").get<double>();
    const double foundAt = result.at("t").get<double>();
    EXPECT_GE(foundAt, kConnectedAtMs / 1000.0);
    EXPECT_LE(foundAt, kConnectedAtMs / 1000.0 + 2.0 + probeSeconds) << machine.console();
}

struct ProberEnd {
    const char* name;
    bool unplug;  // else Ctrl-C
    int status;
    const char* cause;
};

class ProberEnds : public Prober, public ::testing::WithParamInterface<ProberEnd> {};

TEST_P(ProberEnds, WhenThePortGoesOrTheOperatorStops) {
    const ProberEnd& c = GetParam();
    machine.attachSilentPort(3);
    // In the pause after the first probe (a silent probe takes 6.6 s).
    constexpr uint64_t kAtMs = 7000;
    if (c.unplug) {
        machine.unplugPortAt(kAtMs, 3);
    } else {
        machine.interruptAt(kAtMs);
    }
    EXPECT_EQ(probe(), c.status) << machine.console();
    EXPECT_GE(silentProbes(), 1);
    const Json result = events().back();
    EXPECT_EQ(result.value("cause", ""), c.cause) << machine.console();
    // At the end of the pause at the latest.
    EXPECT_LE(result.at("t").get<double>(), kAtMs / 1000.0 + 2.0) << machine.console();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProberEnds,
    ::testing::Values(ProberEnd{"Unplugged", true, EXIT_STATUS_PORT_FAILED, "absent"},
                      ProberEnd{"CtrlC", false, EXIT_STATUS_INTERRUPTED, "interrupted"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tessaril::test
