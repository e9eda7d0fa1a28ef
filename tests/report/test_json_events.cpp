// SPDX-License-Identifier: Apache-2.0
// The run's events as a script reads them (--json), and the console text as a
// log reads it: on virtual time, against the simulated unit.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestIo.h"
#include "ToolTest.h"
#include "cli/CommandLine.h"
#include "firmware/BinImage.h"

namespace tessaril::test {
namespace {

using Json = nlohmann::json;

// The fixture for the tests that read --json. runJson runs the tool against the simulated machine
// and leaves the parsed lines in events; names, first and progress then read events and change
// nothing. JsonFailures and EventDocument build on it, the latter using little more than
// parseLines.
class JsonEvents : public ToolTest {
  protected:
    // Runs the update on `port` with --json; every line of standard output must
    // be one JSON object with "event" and a "t" that never goes back.
    int runJson(int port, int baud, bool fast = false) {
        PortRunOptions options;
        options.baudRate = baud;
        options.fast = fast;
        options.json = true;
        const int status = runUpdateOnPort(port, options);
        // The console is read whole, so a test with two runs must clear it in between. Otherwise
        // the first run's lines are parsed again, the second run's t starts below the first's last
        // one, and first() finds the old run's events.
        events = parseLines(machine.console());
        return status;
    }

    // Checks with EXPECT, since GoogleTest's ASSERT macros need a function that returns void; a
    // line that breaks a rule is reported and the reading goes on. A missing "t" still ends the
    // test, because at() throws. Equal times pass: 1.5 after 1.5 is in order, 1.4 after 1.5 is
    // not. An empty output gives an empty vector.
    static std::vector<Json> parseLines(const std::string& output) {
        std::vector<Json> parsed;
        std::istringstream lines(output);
        std::string line;
        double lastT = 0.0;
        while (std::getline(lines, line)) {
            Json event = Json::parse(line);  // throws, failing the test, on a bad line
            EXPECT_TRUE(event.is_object()) << line;
            EXPECT_TRUE(event.contains("event")) << line;
            EXPECT_GE(event.at("t").get<double>(), lastT) << line;
            // Taken before the event is moved into the vector: after the move it no longer holds
            // the object.
            lastT = event.at("t").get<double>();
            parsed.push_back(std::move(event));
        }
        return parsed;
    }

    // The events' names in order, progress left out.
    std::vector<std::string> names() const {
        // Progress events are left out because the number of steps is bounded by the tests, not
        // fixed; with them in, the exact comparison of the lists would depend on how a transfer
        // was cut up.
        std::vector<std::string> result;
        for (const Json& event : events) {
            if (event.at("event") != "progress") {
                result.push_back(event.at("event").get<std::string>());
            }
        }
        return result;
    }

    // The reference points into events, so it holds until the next runJson replaces the vector.
    // With no phase the first event of that name wins: first("image") is the logic's, as that is
    // sent before the firmware. A phase may be asked only of events that carry one, since
    // at("phase") throws on the others.
    const Json& first(const std::string& name, const std::string& phase = "") const {
        for (const Json& event : events) {
            if (event.at("event") == name && (phase.empty() || event.at("phase") == phase)) {
                return event;
            }
        }
        ADD_FAILURE() << "no " << name << " event " << phase;
        // Static, so that the reference returned outlives the call. The object is empty: a
        // caller's at() on it throws and ends the test after the failure recorded above, while
        // contains() just gives false.
        static const Json kNone = Json::object();
        return kNone;
    }

    // Returns copies, in the order of the run. Unlike first(), finding nothing is no failure here,
    // so a caller has to check the size before it uses front() or back().
    std::vector<Json> progress(const std::string& phase) const {
        std::vector<Json> result;
        for (const Json& event : events) {
            if (event.at("event") == "progress" && event.at("phase") == phase) {
                result.push_back(event);
            }
        }
        return result;
    }

    // The events of the latest runJson, replaced as a whole by each call. A test that goes through
    // runCommandLine instead has to fill it from the console itself.
    std::vector<Json> events;
};

// The tool's own checksum, computed over the bytes the simulated unit took in, so the value
// announced in an image event is compared with what arrived and not with the file it came from.
// The length passes as int32_t, so an image has to stay below 2 GiB.
uint32_t checksumOf(const std::vector<uint8_t>& bytes) {
    return flatImageCheckSum(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Role, revision and device code together lead to the logic image IMAGE_INDEX_RX_XC7A35 expected
// below. The unit is held by reference because its received images are read after the run. The
// references to events stay valid to the end since there is just one run.
TEST_F(JsonEvents, WholeUpdateFieldByField) {
    sim::UnitConfig config;
    config.role = sim::Role::Receiver;
    config.revision = 2;
    config.deviceCode = DEVICE_XC7A35_484;
    const sim::UnitSim& unit = addUnit(3, config);
    ASSERT_EQ(runJson(3, 115200), EXIT_STATUS_SUCCESS) << machine.consoleError();

    // image, ready and transferred come twice, first for the logic and then for the firmware. That
    // is why later lookups of these events give a phase.
    EXPECT_EQ(names(), (std::vector<std::string>{"start", "port", "unit", "image", "ready",
                                                 "transferred", "image", "ready", "transferred",
                                                 "restart", "verified", "result"}));
    EXPECT_EQ(first("start").at("firmware"), "1.0.10");
    EXPECT_EQ(first("start").at("fast"), false);
    const Json& port = first("port");
    EXPECT_EQ(port.at("com"), 3);
    EXPECT_EQ(port.at("device"), "mem:COM3");
    EXPECT_EQ(port.at("baud"), 115200);
    // The rate was passed in, so it counts as given. A rate of 0 makes the tool look for it, as
    // the NoUnitAnswers case below shows.
    EXPECT_EQ(port.at("found"), "given");
    const Json& identified = first("unit");
    EXPECT_EQ(identified.at("role"), "RX");
    EXPECT_EQ(identified.at("revision"), 2);
    EXPECT_EQ(identified.at("identity"), "Velkor 6G SDI EXT SORVANTIS-B RX");
    EXPECT_EQ(identified.at("firmware"), "1.0.9");
    EXPECT_EQ(identified.at("model"), "A7");
    EXPECT_EQ(identified.at("fpga"), "1.2");
    EXPECT_EQ(identified.at("device"), DEVICE_XC7A35_484);

    // What the unit received is what the image events announced.
    const Json& logic = first("image", "logic");
    EXPECT_EQ(logic.at("index"), IMAGE_INDEX_RX_XC7A35);
    EXPECT_EQ(logic.at("file"), AUTOGEN_FILES[IMAGE_INDEX_RX_XC7A35].filePath);
    EXPECT_EQ(logic.at("length").get<size_t>(), unit.fpgaImage().size());
    EXPECT_EQ(logic.at("checksum").get<uint32_t>(), checksumOf(unit.fpgaImage()));
    const Json& firmware = first("image", "firmware");
    EXPECT_EQ(firmware.at("index"), IMAGE_INDEX_MCU);
    EXPECT_EQ(firmware.at("length").get<size_t>(), unit.firmwareImage().size());
    EXPECT_EQ(firmware.at("checksum").get<uint32_t>(), checksumOf(unit.firmwareImage()));

    for (const char* phase : {"logic", "firmware"}) {
        SCOPED_TRACE(phase);
        const std::vector<Json> steps = progress(phase);
        ASSERT_GE(steps.size(), 2U);
        // Steps at 0, 10, 20 and so on up to 100 make 11.
        EXPECT_LE(steps.size(), 11U);  // at most every 10 %
        EXPECT_EQ(steps.front().at("percent"), 0);
        EXPECT_EQ(steps.back().at("percent"), 100);
        EXPECT_EQ(steps.back().at("bytes"), steps.back().at("total"));
        for (size_t i = 1; i < steps.size(); ++i) {
            // Integer division puts each step in a ten of its own: 19 then 20 passes as 1 then 2,
            // whereas 10 then 19 fails, both being in ten number 1.
            EXPECT_GT(steps[i].at("percent").get<int>() / 10,
                      steps[i - 1].at("percent").get<int>() / 10);
        }
        const Json& transferred = first("transferred", phase);
        // Ties the three accounts of one transfer together: the length announced, the bytes
        // reported as sent and, by the checks above the loop, the size the unit received.
        EXPECT_EQ(transferred.at("bytes"), first("image", phase).at("length"));
        EXPECT_GT(transferred.at("seconds").get<double>(), 0.0);
        // Without --fast each "Ready" takes its whole window.
        EXPECT_GE(first("ready", phase).at("seconds").get<double>(), 1.0);
    }
    const Json& restart = first("restart");
    EXPECT_EQ(restart.at("seen"), true);
    EXPECT_EQ(restart.at("text").get<std::string>().front(), '[');
    EXPECT_GE(restart.at("seconds").get<double>(), 150.0);
    EXPECT_FALSE(progress("restart").empty());
    const Json& verified = first("verified");
    EXPECT_EQ(verified.at("firmware"), "1.0.10");
    EXPECT_EQ(verified.at("matches"), true);
    const Json& result = events.back();
    EXPECT_EQ(result.at("status"), EXIT_STATUS_SUCCESS);
    // The result is the last event, so the run's duration it gives has to be the same as its own
    // time stamp.
    EXPECT_DOUBLE_EQ(result.at("seconds").get<double>(), result.at("t").get<double>());

    // The messages went to standard error, unchanged.
    EXPECT_NE(machine.consoleError().find("Checking firmware version ..............  1.00.10 \r\n"
                                          "\n\r\n\rThe update was successful"),
              std::string::npos);
}

// Each step that can fail still ends with a result event that names the step
// and the cause, after the events of the steps that went well.
struct FailureCase {
    // Becomes the last part of the test's name through the function at the end of the table, so it
    // must be unique there and made of letters, digits and underscores, as GoogleTest demands of
    // parameter names.
    const char* name;
    std::function<void(sim::UnitConfig&)> configure;  // nullptr: a silent port
    // The port the run is told to use. The test puts its unit or silent port on 3 whatever this
    // says, so the 4 of NoSuchPort is a port that does not exist.
    int port;
    // 0 leaves the rate for the tool to find, which is how NoUnitAnswers comes to fail at any baud
    // rate.
    int baud;
    uint64_t interruptAtMs;  // 0: no Ctrl-C
    // Expected twice: as the run's return value and as "status" in the result event.
    int status;
    std::vector<std::string> names;
    // Compared whole with the result's "message", so a change of wording in the tool has to be
    // made here too.
    std::string message;
    std::string cause;                                       // the result's "cause"
    // This field and the next have defaults so that most cases can end at the cause. The
    // initialisers go by position, so a case that sets arrange must write out a 0 here first, as
    // PortHeldByAnotherProgram does.
    uint64_t unplugAtMs = 0;                                 // 0: the adapter stays in
    std::function<void(MemoryPlatform&)> arrange = nullptr;  // the port's own state
};

// Takes WithParamInterface and not TestWithParam, because JsonEvents already brings in the
// GoogleTest base class and TestWithParam would add it a second time.
class JsonFailures : public JsonEvents, public ::testing::WithParamInterface<FailureCase> {};

// Builds the port from the case, arms what will go wrong, runs once and compares the status, the
// events in order, and the result's message, cause and device. The expected device is the
// machine's name for the port, such as mem:COM3; where the machine has none, as for port 4, it is
// COM4.
TEST_P(JsonFailures, EndWithAResultNamingTheStep) {
    const FailureCase& c = GetParam();
    // An empty function is not the same as nullptr: it still adds a unit with the default
    // settings, as RateRefused and InterruptedWhileIdentifying need, where nullptr leaves a port
    // on which nothing answers.
    if (c.configure) {
        sim::UnitConfig config;
        c.configure(config);
        addUnit(3, config);
    } else {
        machine.attachSilentPort(3);
    }
    // The interruption and the unplugging are set as times on the machine's clock. They have to be
    // armed before runJson, which returns only when the run is over.
    if (c.interruptAtMs != 0) {
        machine.interruptAt(c.interruptAtMs);
    }
    if (c.unplugAtMs != 0) {
        machine.unplugAt(c.unplugAtMs);
    }
    // Comes after port 3 has been attached, so that holdPort(3) has a port to act on, and before
    // the run that is to find it held.
    if (c.arrange) {
        c.arrange(machine);
    }
    EXPECT_EQ(runJson(c.port, c.baud), c.status) << machine.consoleError();
    EXPECT_EQ(names(), c.names);
    // Fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    const nlohmann::json& result = events.back();
    EXPECT_EQ(result.at("status"), c.status);
    EXPECT_EQ(result.at("message"), c.message);
    // value() reads a missing cause as empty text, so a result without one fails the comparison
    // for each case in the table, all of which name a cause.
    EXPECT_EQ(result.value("cause", ""), c.cause);
    // The cause names the device, not the run's own port number.
    EXPECT_EQ(result.value("device", ""), machine.portDevice(c.port).empty()
                                              ? "COM" + std::to_string(c.port)
                                              : machine.portDevice(c.port));
}

// With a command given, the fault waits for that command: LogicNotReady names "%fw -l", so the
// start, port, unit and image events still come before the failure. UnitSilent names none and
// already fails at the version query.
void faultOnly(sim::UnitConfig& config, sim::Fault fault, const char* command = "") {
    config.fault = fault;
    config.faultCommand = command;
}

// The events before the logic has been taken. A failure while sending it adds just the result,
// because transferred is reported for a completed image.
const std::vector<std::string> kUpToTheLogic = {"start", "port", "unit", "image", "ready"};
// Ends with restart because that event comes even if the start-up text was never seen;
// NoStartupText expects it and then the result, with no verified between them.
const std::vector<std::string> kUpToTheRestart = {"start",       "port",        "unit",  "image",
                                                  "ready",       "transferred", "image", "ready",
                                                  "transferred", "restart"};

// Takes the list by value, so the shared constants stay as they are. plus(kUpToTheLogic,
// {"result"}) gives start, port, unit, image, ready, result.
std::vector<std::string> plus(std::vector<std::string> names,
                              std::initializer_list<const char*> more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
}

// Values go by position, in the order of FailureCase. A port that cannot be opened or set up ends
// with EXIT_STATUS_PORT_FAILED before any port event; NoUnitAnswers shows the same two events but
// counts as a failed update, since its port did open. LostInTheLineTimeWait unplugs at 30000 ms:
// 1412304 bytes at 115200 baud take about 122 s at ten bits a byte, so the logic is still on the
// line. The interruption at 30 ms falls in the identification.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFailures,
    ::testing::Values(
        FailureCase{"NoSuchPort",
                    nullptr,
                    4,
                    115200,
                    0,
                    EXIT_STATUS_PORT_FAILED,
                    {"start", "result"},
                    "the port could not be opened or set up: COM4 does not exist.",
                    "absent"},
        FailureCase{"NoUnitAnswers",
                    nullptr,
                    3,
                    0,
                    0,
                    EXIT_STATUS_UPDATE_FAILED,
                    {"start", "result"},
                    "the update failed while looking for the unit: No unit answered on COM3 "
                    "at any baud rate.",
                    "no-answer"},
        FailureCase{"UnitSilent",
                    [](sim::UnitConfig& c) { faultOnly(c, sim::Fault::NoReply); },
                    3,
                    115200,
                    0,
                    EXIT_STATUS_UPDATE_FAILED,
                    {"start", "port", "result"},
                    "the update failed while identifying the unit: the unit did not answer the "
                    "version query within 1000 ms.",
                    "no-answer"},
        FailureCase{"LogicNotReady",
                    [](sim::UnitConfig& c) { faultOnly(c, sim::Fault::NoReply, "%fw -l"); },
                    3,
                    115200,
                    0,
                    EXIT_STATUS_UPDATE_FAILED,
                    {"start", "port", "unit", "image", "result"},
                    "the update failed while asking the unit to take the programmable logic",
                    "not-ready"},
        FailureCase{"ChecksumJudgedWrong",
                    [](sim::UnitConfig& c) { faultOnly(c, sim::Fault::WrongChecksumJudged); }, 3,
                    115200, 0, EXIT_STATUS_UPDATE_FAILED, plus(kUpToTheLogic, {"result"}),
                    "the update failed while sending the programmable logic: Expected response "
                    "did  not matched !",
                    "refused-checksum"},
        FailureCase{"LostMidTransfer",
                    [](sim::UnitConfig& c) { faultOnly(c, sim::Fault::HangUpMidTransfer); }, 3,
                    115200, 0, EXIT_STATUS_UPDATE_FAILED, plus(kUpToTheLogic, {"result"}),
                    "the update failed while sending the programmable logic: COM3 was lost: the "
                    "adapter was unplugged or the device is gone.",
                    "port-lost"},
        // Unplugged while the image is still on the line: the reply's absence
        // comes from the lost port, and the port is the cause.
        FailureCase{"LostInTheLineTimeWait", [](sim::UnitConfig&) {}, 3, 115200, 0,
                    EXIT_STATUS_UPDATE_FAILED, plus(kUpToTheLogic, {"result"}),
                    "the update failed while sending the programmable logic: COM3 was lost: the "
                    "adapter was unplugged or the device is gone.",
                    "port-lost", 30000},
        FailureCase{"StalledMidTransfer",
                    [](sim::UnitConfig& c) { faultOnly(c, sim::Fault::StallMidTransfer); }, 3,
                    115200, 0, EXIT_STATUS_UPDATE_FAILED, plus(kUpToTheLogic, {"result"}),
                    "the update failed while sending the programmable logic: COM3: the unit "
                    "stopped taking data for 60 s (check the cable's RTS/CTS lines).",
                    "stalled"},
        FailureCase{"UnknownIdentity",
                    [](sim::UnitConfig& c) { c.identityOverride = "Other box\r\n>>"; },
                    3,
                    115200,
                    0,
                    EXIT_STATUS_UPDATE_FAILED,
                    {"start", "port", "result"},
                    "the update failed while identifying the unit: the unit's identity \"Other "
                    "box\\r\\n>>\" is none this tool knows.",
                    "unknown-unit"},
        FailureCase{"PortHeldByAnotherProgram",
                    nullptr,
                    3,
                    115200,
                    0,
                    EXIT_STATUS_PORT_FAILED,
                    {"start", "result"},
                    "the port could not be opened or set up: mem:COM3 is held by another "
                    "program: close it, or wait for it to end.",
                    "port-busy",
                    0,
                    [](MemoryPlatform& m) { m.holdPort(3); }},
        FailureCase{"RateRefused",
                    [](sim::UnitConfig&) {},
                    3,
                    115200,
                    0,
                    EXIT_STATUS_PORT_FAILED,
                    {"start", "result"},
                    "the port could not be opened or set up: COM3 does not accept the baud rate "
                    "115200.",
                    "port-refused-setting",
                    0,
                    [](MemoryPlatform& m) { m.refuseBaudRate(115200); }},
        FailureCase{"InterruptedWhileIdentifying",
                    [](sim::UnitConfig&) {},
                    3,
                    115200,
                    30,
                    EXIT_STATUS_INTERRUPTED,
                    {"start", "port", "result"},
                    "stopped by the operator while identifying the unit",
                    "interrupted"},
        FailureCase{"NoStartupText",
                    [](sim::UnitConfig& c) { faultOnly(c, sim::Fault::NoStartupText); }, 3, 115200,
                    0, EXIT_STATUS_NOT_RESTARTED, plus(kUpToTheRestart, {"result"}),
                    "both images were sent and taken, but the unit's start-up text was not "
                    "seen",
                    "no-start-up-text"},
        FailureCase{"AnotherVersionAfterTheRestart",
                    [](sim::UnitConfig& c) { c.firmwareVersionAfterUpdate = "1.0.9"; }, 3, 115200,
                    0, EXIT_STATUS_NOT_VERIFIED, plus(kUpToTheRestart, {"verified", "result"}),
                    "the unit restarted, but its firmware version is not the one uploaded: "
                    "after its restart the unit reports the firmware version 1.0.9, not the "
                    "1.0.10 uploaded.",
                    "other-version"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

// The version check reads what it can: no reply, or one that is no version.
TEST_F(JsonEvents, UnreadableVersionAfterTheRestart) {
    // The verified event is still sent when the version cannot be read, with an empty firmware and
    // matches false, and the status is the same as for a readable but different version. What sets
    // the two apart is the message on standard error, which quotes the reply.
    sim::UnitConfig config;
    config.firmwareVersionAfterUpdate = "x";
    addUnit(3, config);
    EXPECT_EQ(runJson(3, 115200, true), EXIT_STATUS_NOT_VERIFIED);
    EXPECT_EQ(first("verified").at("firmware"), "");
    EXPECT_EQ(first("verified").at("matches"), false);
    EXPECT_NE(machine.consoleError().find("ERROR: after its restart the unit's version reply "
                                          "could not be read: \"x A7 1.2 4  >>\""),
              std::string::npos)
        << machine.consoleError();
}

// A console log that stops taking the messages (its disk full) does not stop
// the update; the result says the log is incomplete and why. A whole log adds
// nothing to the result.
TEST_F(JsonEvents, ALogThatStopsBeingWritableIsNamedInTheResult) {
    addUnit(3);
    EXPECT_EQ(runJson(3, 115200, true), EXIT_STATUS_SUCCESS);
    EXPECT_FALSE(first("result").contains("log"));
    EXPECT_FALSE(first("result").contains("trace"));

    // Both calls are needed before a second run in one test: the tool's state starts afresh, and
    // the first run's events leave the console, where first("result") would otherwise find the
    // result that has no log field. The second unit goes on port 4 because port 3 keeps the one
    // already updated.
    resetToolState();
    machine.clearConsole();
    addUnit(4);
    // Fails the writes to standard error alone, so the events on standard output stay readable and
    // can carry the reason given here.
    machine.failConsoleErrorWrites("No space left on device");
    EXPECT_EQ(runJson(4, 115200, true), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(first("result").at("log"), "incomplete: No space left on device");
}

// A wrong command line with --json still gives one result event on standard
// output; the usage goes to standard error.
TEST_F(JsonEvents, UsageErrorEndsWithAResult) {
    // These strings own the characters argv points to, so the vector must not change or go away
    // before runCommandLine returns.
    std::vector<std::string> arguments = {"TessarilFwUpgrade", "--json", "--port", "3", "--bogus"};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    EXPECT_EQ(runCommandLine(static_cast<int>(argv.size()), argv.data()), EXIT_STATUS_USAGE);
    // runJson is bypassed here, so the events are parsed by hand; parseLines still checks each
    // line's form.
    events = parseLines(machine.console());
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].at("event"), "result");
    EXPECT_EQ(events[0].at("status"), EXIT_STATUS_USAGE);
    // The whole of standard error is compared, so the usage error may print nothing besides these
    // two lines.
    EXPECT_EQ(machine.consoleError(),
              "TessarilFwUpgrade: --bogus is no option of the tool\nTry --help.\n");
}

// Text from the unit that is not UTF-8 cannot break a line of JSON.
TEST_F(JsonEvents, BytesFromTheUnitStayValidJson) {
    sim::UnitConfig config;
    config.firmwareVersionAfterUpdate = "1.0.10";
    // Four bytes: two that can never occur in UTF-8, then a quote and a backslash, which JSON has
    // to escape. Each bad byte becomes U+FFFD, three bytes in UTF-8, and the other two come back
    // as they were, so the parsed model has 3 + 3 + 2 = 8 bytes.
    config.model = "\xff\xfe\"\\";
    addUnit(3, config);
    EXPECT_EQ(runJson(3, 115200, true), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(first("unit").at("model"), "\xEF\xBF\xBD\xEF\xBF\xBD\"\\");
}

// In a log the progress reads as lines; on a terminal, and always in the
// interactive run, it is redrawn in place.
TEST_F(JsonEvents, ProgressAsLinesWhenNotATerminal) {
    addUnit(3);
    machine.setConsoleTerminals(false, false);
    EXPECT_EQ(runUpdateOnPort(3, 115200, true), EXIT_STATUS_SUCCESS);
    const std::string& text = machine.console();
    // A redraw in place steps back with backspaces, so a single one would show that the terminal
    // form was used.
    EXPECT_EQ(text.find('\b'), std::string::npos);
    EXPECT_NE(text.find("Sending Programmable Logic data ................... \r\n"
                        "  logic      0 %           0 of 1412304 bytes      0.0 s\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  logic    100 %     1412304 of 1412304 bytes"), std::string::npos);
    EXPECT_NE(text.find("  firmware 100 %      123952 of 123952 bytes"), std::string::npos);
    EXPECT_NE(text.find("  restart    0 %"), std::string::npos);
    size_t lines = 0;
    // The two leading spaces and the small l match the progress lines and not the heading "Sending
    // Programmable Logic data". The search goes on one character after each hit, so it ends once
    // no line is left.
    for (size_t at = text.find("  logic "); at != std::string::npos;
         at = text.find("  logic ", at + 1)) {
        ++lines;
    }
    EXPECT_LE(lines, 11U);
}

// Same console settings as the test before, opposite outcome: the interactive run keeps its
// backspaces and prints no progress lines, so the choice of form cannot rest on the terminal check
// alone.
TEST_F(JsonEvents, InteractiveRunRedrawsInPlaceEvenInALog) {
    addUnit(1);
    machine.setConsoleTerminals(false, false);
    EXPECT_EQ(runInteractiveUpdate(), EXIT_STATUS_SUCCESS);
    EXPECT_NE(machine.console().find("\b\b\b100%"), std::string::npos);
    EXPECT_EQ(machine.console().find("  logic "), std::string::npos);
}

// --- docs/json-events.md against what the runs emit -----------------------------------------

// The fields the document gives an event or a record: those every one
// carries, and those that only some carry.
struct Documented {
    // Must be in each event or record of that name; a missing one is a problem.
    std::set<std::string> always;
    // May be there or not. Being listed here just keeps a field from being reported as not
    // described.
    std::set<std::string> sometimes;
};
// By event or record name, for each section ("The events", "A station ...").
using DocumentSections = std::map<std::string, std::map<std::string, Documented>>;

// Starts after the leading bar, which the caller has checked for, and closes a cell at each
// further bar: "| Event | Fields |" gives Event and Fields. Text after the last bar is dropped, so
// a row has to end with one. A bar inside a cell splits it, even when escaped.
std::vector<std::string> cellsOf(const std::string& row) {
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|') {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    for (std::string& each : cells) {
        const size_t first = each.find_first_not_of(' ');
        const size_t last = each.find_last_not_of(' ');
        // A blank cell has no first character to find, and substr from npos would throw, so it
        // becomes empty text and keeps its place in the row.
        each = first == std::string::npos ? "" : each.substr(first, last - first + 1);
    }
    return cells;
}

// The names a cell lists: each `name` outside parentheses (inside them are
// values and remarks: `"probed"`, (`not-ready`, ...)).
std::set<std::string> namesListedIn(const std::string& cell) {
    // For a cell reading `found` (`"probed"`) the set holds found alone, as the second name sits
    // at depth 1. Being a set, the names come out in alphabetical order, which readEventDocument
    // relies on for a row's key.
    std::set<std::string> names;
    int depth = 0;
    for (size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] == '(') {
            ++depth;
        } else if (cell[i] == ')') {
            --depth;
        } else if (cell[i] == '`') {
            // A backtick without a partner ends the scan; the names found before it are kept.
            const size_t end = cell.find('`', i + 1);
            if (end == std::string::npos) {
                break;
            }
            if (depth == 0) {
                names.insert(cell.substr(i + 1, end - i - 1));
            }
            // Jumps to the closing backtick, so it is not taken for an opening one, and
            // parentheses inside a name do not change the depth.
            i = end;
        }
    }
    return names;
}

// Every table of the document whose first column is "Event" or "Record" and
// that has a "Fields" column (and maybe "Sometimes also").
DocumentSections readEventDocument(const std::string& text) {
    // Reads line by line with two pieces of state: the section from the last "## " heading and the
    // header of the table being read. Deeper headings such as "### " do not match, so their tables
    // belong to the section around them.
    DocumentSections sections;
    std::string section;
    std::vector<std::string> header;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) {
            section = line.substr(3);
            continue;
        }
        if (line.empty() || line[0] != '|') {
            // Any line that is no table row ends the table, so the next row found is taken as a
            // new header.
            header.clear();
            continue;
        }
        const std::vector<std::string> cells = cellsOf(line);
        if (header.empty()) {
            header = cells;
            continue;
        }
        // Passes over the dashes under the header and the rows of tables about other things.
        if (cells.empty() || cells[0].rfind("---", 0) == 0 ||
            (header[0] != "Event" && header[0] != "Record")) {
            continue;
        }
        // A name the header lacks gives header.size(). The comparisons with cells.size() below
        // then treat the column as absent, provided a row has no more cells than its header.
        const auto column = [&header](const char* name) {
            return static_cast<size_t>(std::find(header.begin(), header.end(), name) -
                                       header.begin());
        };
        const std::set<std::string> named = namesListedIn(cells[0]);
        const size_t fields = column("Fields");
        const size_t sometimes = column("Sometimes also");
        if (named.empty() || fields >= cells.size()) {
            continue;
        }
        // The entry goes under the alphabetically first name in the row's first cell, so a row
        // should describe one event or record. A later row with the same name in the same section
        // replaces the fields read before.
        Documented& entry = sections[section][*named.begin()];
        entry.always = namesListedIn(cells[fields]);
        if (sometimes < cells.size()) {
            entry.sometimes = namesListedIn(cells[sometimes]);
        }
    }
    return sections;
}

// Checks every event of a run against the document's sections that apply
// to it (a later one's entry replaces an earlier one's), and names each
// event, field and record that the document does not give, and each field
// it gives as always there that an event lacks.
class EventsAgainstTheDocument {
  public:
    // A section is wanted by the start of its title, so "A station" also finds a longer heading.
    // The order of the list matters: a later section's entry replaces the earlier one whole, it is
    // not merged. The entries are copied, and a section that is not found fails the test without
    // stopping it.
    EventsAgainstTheDocument(const DocumentSections& document,
                             const std::vector<std::string>& sections,
                             std::set<std::string> envelope)
        : envelope_(std::move(envelope)) {
        for (const std::string& wanted : sections) {
            bool found = false;
            for (const auto& [title, entries] : document) {
                if (title.rfind(wanted, 0) == 0) {
                    found = true;
                    for (const auto& [name, documented] : entries) {
                        described_[name] = documented;
                    }
                }
            }
            EXPECT_TRUE(found) << "docs/json-events.md has no section \"" << wanted << "\"";
        }
    }

    // The name is noted before it is looked up, so names() also shows events the document leaves
    // out. Problems are collected rather than failed on the spot, so one run lists all its gaps.
    void checkEvent(const Json& event) {
        const std::string name = event.value("event", "");
        names_.insert(name);
        const auto found = described_.find(name);
        if (found == described_.end()) {
            problems_.insert("the event `" + name + "` is not described");
            return;
        }
        check(event, "`" + name + "`", found->second, true);
    }

    // The events' names seen, for the runs to show they emitted what they meant to.
    const std::set<std::string>& names() const { return names_; }
    // A set, so a gap that recurs in hundreds of events is told once. It has to be empty at the
    // end of a test.
    const std::set<std::string>& problems() const { return problems_; }

  private:
    // Goes through the fields an object has, descending into nested records, and then through the
    // fields it should have. The path in where grows with each level, so a problem names the event
    // and the field that led to the record.
    void check(const Json& object, const std::string& where, const Documented& documented,
               bool isEvent) {
        for (const auto& [field, value] : object.items()) {
            // event, t and the envelope's fields are passed over in events alone; a record inside
            // an event has to have a field of the same name described. For an envelope field that
            // a row lists as always there, the loop at the end still asks for its presence.
            if (isEvent && (field == "event" || field == "t" || envelope_.count(field) != 0)) {
                continue;
            }
            if (documented.always.count(field) == 0 && documented.sometimes.count(field) == 0) {
                problems_.insert(where + ": the field `" + field + "` is not described");
                continue;
            }
            // An array counts as records by its first element. An empty array or one of plain
            // values needs nothing beyond its field being described.
            const bool records = value.is_object() ||
                                 (value.is_array() && !value.empty() && value.front().is_object());
            if (!records) {
                continue;
            }
            // A record is found under the name of the field that holds it, so the document's
            // "Record" column must use that name.
            const auto record = described_.find(field);
            if (record == described_.end()) {
                problems_.insert(where + ": the records of `" + field + "` are not described");
                continue;
            }
            // A single object is wrapped in an array of one, so both shapes go through the same
            // loop.
            for (const Json& each : value.is_array() ? value : Json::array({value})) {
                check(each, where + "." + field, record->second, false);
            }
        }
        for (const std::string& field : documented.always) {
            if (!object.contains(field)) {
                problems_.insert(where + ": the field `" + field +
                                 "`, described as always there, is missing");
            }
        }
    }

    std::set<std::string> envelope_;
    // Events and records share this map, so a record named like an event would be checked against
    // whichever entry was read last.
    std::map<std::string, Documented> described_;
    std::set<std::string> names_;
    std::set<std::string> problems_;
};

// Runs the tool's command line in this process and holds its events against the tables in
// docs/json-events.md. For the modes that start child processes, the children's runs are made
// first with recordChild and handed back by replayChildren when the parent starts them, so no real
// process is needed.
class EventDocument : public JsonEvents {
  protected:
    void SetUp() override {
        JsonEvents::SetUp();
        machine.setConsoleTerminals(false, false);
        document = readEventDocument(readFile(TESSARIL_SOURCE_DIR "/docs/json-events.md"));
        // Fatal in SetUp, so the test body is skipped when the document gave no tables and its
        // failures would say nothing about the events.
        ASSERT_FALSE(document.empty()) << "no tables read from docs/json-events.md";
    }

    // The program with `arguments`, in this process: its standard output's
    // events, each checked against `checker`.
    int runChecked(const std::vector<std::string>& arguments, EventsAgainstTheDocument& checker) {
        // Cleared first, so that the lines parsed below are this run's alone; their t starts over
        // with each run.
        machine.clearConsole();
        const int status = runArguments(arguments);
        for (const Json& event : parseLines(machine.console())) {
            checker.checkEvent(event);
        }
        // Done after the run so that several runs can follow one another in one test, each from a
        // fresh state, while the checker keeps gathering across them.
        resetToolState();
        return status;
    }

    // A child's run of the real program, made in this process before its
    // parent runs: what it wrote on standard output, to be replayed for the
    // parent as that child's output. Keyed by its options without its parent
    // and its trace, which name the parent's run.
    static std::vector<std::string> childKey(const std::vector<std::string>& argv) {
        std::vector<std::string> key;
        // Begins at 1 to leave out the program's path. recordChild puts a path in front of its
        // arguments for this reason, so both sides lose the same element.
        for (size_t i = 1; i < argv.size(); ++i) {
            if ((argv[i] == "--parent" || argv[i] == "--trace") && i + 1 < argv.size()) {
                ++i;
            } else {
                key.push_back(argv[i]);
            }
        }
        // Sorted so that the parent may give the options in any order. This also parts options
        // from their values, so two recordings must differ by more than which option holds which
        // value.
        std::sort(key.begin(), key.end());
        return key;
    }
    // Plays the child's part with the units as they are at that moment, so the order of the
    // recordings counts. The whole output becomes one chunk that arrives when the child ends, not
    // line by line. Recording the same options again replaces the earlier run.
    void recordChild(std::vector<std::string> arguments) {
        machine.clearConsole();
        const uint64_t from = machine.nowMs();
        const int status = runArguments(arguments);
        Script script;
        // Times are counted from the child's start, since the parent will start it at a later
        // moment of the machine's clock. The output has to be taken before clearConsole below.
        script.output = {Script::Chunk{machine.nowMs() - from, machine.console()}};
        script.endsAtMs = machine.nowMs() - from;
        script.status = status;
        resetToolState();
        machine.clearConsole();
        arguments.insert(arguments.begin(), MemoryPlatform::kProgramPath);
        children_[childKey(arguments)] = script;
    }
    // The parent's children replay the runs recorded; a child not recorded
    // fails the test, naming its command line.
    void replayChildren() {
        // The lookup happens when the parent starts a child, and each start of the same command
        // replays the same recording. The function holds this, so the fixture has to live as long
        // as the machine may call it.
        machine.scriptProcessesBy(
            [this](const std::vector<std::string>& argv) -> std::optional<Script> {
                const auto found = children_.find(childKey(argv));
                if (found != children_.end()) {
                    return found->second;
                }
                std::string line;
                for (const std::string& argument : argv) {
                    line += " " + argument;
                }
                ADD_FAILURE() << "no run recorded for the child:" << line;
                return std::nullopt;
            });
    }

    using Script = MemoryPlatform::ScriptedProcess;
    DocumentSections document;
    TempDir logs{"events-document"};

  private:
    std::map<std::vector<std::string>, Script> children_;
};

std::string inLines(const std::set<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems) {
        text += "\n  " + problem;
    }
    return text;
}

// What the document says a run emits is what it emits: every event, every
// field, every record, for the runs a script reads. A field added to an event
// without its line in the document fails here, by name.
TEST_F(EventDocument, DescribesEveryEventAPortRunEmits) {
    // Four runs share one checker, because no single run can emit every event: a full update, a
    // retry that fails, a unit skipped as current, and a port that is not there.
    EventsAgainstTheDocument checker(document, {"The events"}, {});
    addUnit(3);
    EXPECT_EQ(runChecked({"--port", "3", "--json", "--fast"}, checker), EXIT_STATUS_SUCCESS);
    // Given its rate; failed after a retry, so with a cause.
    sim::UnitConfig refusing;
    refusing.fault = sim::Fault::WrongChecksumJudged;
    // Two faults for two tries: --retries 1 allows the first attempt and one more, so both fail,
    // which gives the retry event as well as a failed result.
    refusing.faultTimes = 2;
    addUnit(4, refusing);
    EXPECT_EQ(runChecked({"--port", "4", "--baud", "115200", "--json", "--retries", "1"}, checker),
              EXIT_STATUS_UPDATE_FAILED);
    // Left as it is.
    sim::UnitConfig current;
    current.firmwareVersion = FIRMWARE_VERSION_TO_UPLOAD;
    addUnit(5, current);
    EXPECT_EQ(runChecked({"--port", "5", "--json", "--fast", "--skip-current"}, checker),
              EXIT_STATUS_SUCCESS);
    EXPECT_EQ(runChecked({"--port", "6", "--json"}, checker), EXIT_STATUS_PORT_FAILED);
    // An exact comparison: it fails if the runs no longer emit one of these, which would leave its
    // description unchecked, and also if a new event turns up.
    EXPECT_EQ(checker.names(), (std::set<std::string>{"start", "port", "unit", "image", "ready",
                                                      "progress", "transferred", "restart",
                                                      "verified", "retry", "skipped", "result"}));
    EXPECT_TRUE(checker.problems().empty()) << inLines(checker.problems());
}

TEST_F(EventDocument, DescribesEveryEventAnIdentificationEmits) {
    EventsAgainstTheDocument checker(document, {"The events"}, {});
    addUnit(3);
    EXPECT_EQ(runChecked({"--port", "3", "--identify", "--json"}, checker), EXIT_STATUS_SUCCESS);
    // An identification still announces the images it would send, but nothing follows them: no
    // ready, progress or transferred.
    EXPECT_EQ(checker.names(), (std::set<std::string>{"start", "port", "unit", "image", "result"}));
    EXPECT_TRUE(checker.problems().empty()) << inLines(checker.problems());
}

TEST_F(EventDocument, DescribesEveryEventOfSeveralUnits) {
    addUnit(3);
    sim::UnitConfig receiver;
    receiver.role = sim::Role::Receiver;
    // Makes one of the two units fail, so the parent ends with EXIT_STATUS_SOME_UNITS_FAILED and
    // the events of both outcomes are checked.
    receiver.fault = sim::Fault::NoStartupText;
    addUnit(4, receiver);
    // The options must be those the parent will pass to this child, apart from --parent and
    // --trace; otherwise the replay finds no recording and fails the test with the child's command
    // line.
    recordChild({"--port", "3", "--json", "--fast"});
    recordChild({"--port", "4", "--json", "--fast"});
    replayChildren();
    // The port on each event is the envelope here: it tells the units apart and is not looked up
    // in the rows of the single events.
    EventsAgainstTheDocument checker(document, {"The events", "Several units at once"}, {"port"});
    EXPECT_EQ(
        runChecked({"--port", "3", "--port", "4", "--json", "--fast", "--log-dir", logs.path()},
                   checker),
        EXIT_STATUS_SOME_UNITS_FAILED);
    EXPECT_EQ(checker.names().count("summary"), 1U);
    EXPECT_EQ(checker.names().count("result"), 1U);
    EXPECT_TRUE(checker.problems().empty()) << inLines(checker.problems());
}

TEST_F(EventDocument, DescribesEveryEventOfAStation) {
    addUnit(5);
    // The station's prober finds the unit, its update updates it, and the
    // probes after it find it still there.
    recordChild({"--port", "5", "--json", "--probe-only", "--probe-every", "2000", "--fast"});
    recordChild({"--port", "5", "--json", "--probe-only", "--fast"});
    // Recorded after the two probes, so they saw the unit before its update and this run, despite
    // --skip-current, still finds an old version to replace.
    recordChild({"--port", "5", "--json", "--baud", "115200", "--fast", "--skip-current"});
    replayChildren();
    // A station runs until it is stopped. The time is counted from now because the recordings
    // above have already moved the machine's clock forward; the operator's stop is a normal end,
    // hence the success status.
    machine.interruptAt(machine.nowMs() + 60000);
    EventsAgainstTheDocument checker(document, {"The events", "Several units at once", "A station"},
                                     {"port"});
    EXPECT_EQ(runChecked({"--watch", "--port", "5", "--json", "--fast", "--log-dir", logs.path()},
                         checker),
              EXIT_STATUS_SUCCESS);
    // names() is a set, so 1 means that the event was seen, not that it came once.
    EXPECT_EQ(checker.names().count("attempt"), 1U);
    EXPECT_EQ(checker.names().count("summary"), 1U);
    EXPECT_TRUE(checker.problems().empty()) << inLines(checker.problems());
}

}  // namespace
}  // namespace tessaril::test
