// SPDX-License-Identifier: Apache-2.0
// The run's events as a script reads them (--json), and the console text as a
// log reads it: on virtual time, against the simulated unit.

#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ToolTest.h"
#include "cli/CommandLine.h"
#include "firmware/BinImage.h"

namespace tessaril::test {
namespace {

using Json = nlohmann::json;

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
        events = parseLines(machine.console());
        return status;
    }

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
            lastT = event.at("t").get<double>();
            parsed.push_back(std::move(event));
        }
        return parsed;
    }

    // The events' names in order, progress left out.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const Json& event : events) {
            if (event.at("event") != "progress") {
                result.push_back(event.at("event").get<std::string>());
            }
        }
        return result;
    }

    const Json& first(const std::string& name, const std::string& phase = "") const {
        for (const Json& event : events) {
            if (event.at("event") == name && (phase.empty() || event.at("phase") == phase)) {
                return event;
            }
        }
        ADD_FAILURE() << "no " << name << " event " << phase;
        static const Json kNone = Json::object();
        return kNone;
    }

    std::vector<Json> progress(const std::string& phase) const {
        std::vector<Json> result;
        for (const Json& event : events) {
            if (event.at("event") == "progress" && event.at("phase") == phase) {
                result.push_back(event);
            }
        }
        return result;
    }

    std::vector<Json> events;
};

uint32_t checksumOf(const std::vector<uint8_t>& bytes) {
    return flatImageCheckSum(bytes.data(), static_cast<int32_t>(bytes.size()));
}

TEST_F(JsonEvents, WholeUpdateFieldByField) {
    sim::UnitConfig config;
    config.role = sim::Role::Receiver;
    config.revision = 2;
    config.deviceCode = DEVICE_XC7A35_484;
    const sim::UnitSim& unit = addUnit(3, config);
    ASSERT_EQ(runJson(3, 115200), EXIT_STATUS_SUCCESS) << machine.consoleError();

    EXPECT_EQ(names(), (std::vector<std::string>{"start", "port", "unit", "image", "ready",
                                                 "transferred", "image", "ready", "transferred",
                                                 "restart", "verified", "result"}));
    EXPECT_EQ(first("start").at("firmware"), "1.0.10");
    EXPECT_EQ(first("start").at("fast"), false);
    const Json& port = first("port");
    EXPECT_EQ(port.at("com"), 3);
    EXPECT_EQ(port.at("device"), "mem:COM3");
    EXPECT_EQ(port.at("baud"), 115200);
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
        EXPECT_LE(steps.size(), 11U);  // at most every 10 %
        EXPECT_EQ(steps.front().at("percent"), 0);
        EXPECT_EQ(steps.back().at("percent"), 100);
        EXPECT_EQ(steps.back().at("bytes"), steps.back().at("total"));
        for (size_t i = 1; i < steps.size(); ++i) {
            EXPECT_GT(steps[i].at("percent").get<int>() / 10,
                      steps[i - 1].at("percent").get<int>() / 10);
        }
        const Json& transferred = first("transferred", phase);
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
    EXPECT_DOUBLE_EQ(result.at("seconds").get<double>(), result.at("t").get<double>());

    // The messages went to standard error, unchanged.
    EXPECT_NE(machine.consoleError().find("Checking firmware version ..............  1.00.10 \r\n"
                                          "\n\r\n\rThe update was successful"),
              std::string::npos);
}

// Each step that can fail still ends with a result event that names the step
// and the cause, after the events of the steps that went well.
struct FailureCase {
    const char* name;
    std::function<void(sim::UnitConfig&)> configure;  // nullptr: a silent port
    int port;
    int baud;
    uint64_t interruptAtMs;  // 0: no Ctrl-C
    int status;
    std::vector<std::string> names;
    std::string message;
    std::string cause;                                       // the result's "cause"
    uint64_t unplugAtMs = 0;                                 // 0: the adapter stays in
    std::function<void(MemoryPlatform&)> arrange = nullptr;  // the port's own state
};

class JsonFailures : public JsonEvents, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(JsonFailures, EndWithAResultNamingTheStep) {
    const FailureCase& c = GetParam();
    if (c.configure) {
        sim::UnitConfig config;
        c.configure(config);
        addUnit(3, config);
    } else {
        machine.attachSilentPort(3);
    }
    if (c.interruptAtMs != 0) {
        machine.interruptAt(c.interruptAtMs);
    }
    if (c.unplugAtMs != 0) {
        machine.unplugAt(c.unplugAtMs);
    }
    if (c.arrange) {
        c.arrange(machine);
    }
    EXPECT_EQ(runJson(c.port, c.baud), c.status) << machine.consoleError();
    EXPECT_EQ(names(), c.names);
    ASSERT_FALSE(events.empty());
    const nlohmann::json& result = events.back();
    EXPECT_EQ(result.at("status"), c.status);
    EXPECT_EQ(result.at("message"), c.message);
    EXPECT_EQ(result.value("cause", ""), c.cause);
    // The cause names the device, not the run's own port number.
    EXPECT_EQ(result.value("device", ""), machine.portDevice(c.port).empty()
                                              ? "COM" + std::to_string(c.port)
                                              : machine.portDevice(c.port));
}

void faultOnly(sim::UnitConfig& config, sim::Fault fault, const char* command = "") {
    config.fault = fault;
    config.faultCommand = command;
}

const std::vector<std::string> kUpToTheLogic = {"start", "port", "unit", "image", "ready"};
const std::vector<std::string> kUpToTheRestart = {"start",       "port",        "unit",  "image",
                                                  "ready",       "transferred", "image", "ready",
                                                  "transferred", "restart"};

std::vector<std::string> plus(std::vector<std::string> names,
                              std::initializer_list<const char*> more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
}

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
                    "box?"
                    "?>>\" is none this tool knows.",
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

    resetToolState();
    machine.clearConsole();
    addUnit(4);
    machine.failConsoleErrorWrites("No space left on device");
    EXPECT_EQ(runJson(4, 115200, true), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(first("result").at("log"), "incomplete: No space left on device");
}

// A wrong command line with --json still gives one result event on standard
// output; the usage goes to standard error.
TEST_F(JsonEvents, UsageErrorEndsWithAResult) {
    std::vector<std::string> arguments = {"TessarilFwUpgrade", "--json", "--port", "3", "--bogus"};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    EXPECT_EQ(runCommandLine(static_cast<int>(argv.size()), argv.data()), EXIT_STATUS_USAGE);
    events = parseLines(machine.console());
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].at("event"), "result");
    EXPECT_EQ(events[0].at("status"), EXIT_STATUS_USAGE);
    EXPECT_EQ(machine.consoleError(),
              "TessarilFwUpgrade: --bogus is no option of the tool\nTry --help.\n");
}

// Text from the unit that is not UTF-8 cannot break a line of JSON.
TEST_F(JsonEvents, BytesFromTheUnitStayValidJson) {
    sim::UnitConfig config;
    config.firmwareVersionAfterUpdate = "1.0.10";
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
    EXPECT_EQ(text.find('\b'), std::string::npos);
    EXPECT_NE(text.find("Sending Programmable Logic data ................... \r\n"
                        "  logic      0 %           0 of 1412304 bytes      0.0 s\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  logic    100 %     1412304 of 1412304 bytes"), std::string::npos);
    EXPECT_NE(text.find("  firmware 100 %      123952 of 123952 bytes"), std::string::npos);
    EXPECT_NE(text.find("  restart    0 %"), std::string::npos);
    size_t lines = 0;
    for (size_t at = text.find("  logic "); at != std::string::npos;
         at = text.find("  logic ", at + 1)) {
        ++lines;
    }
    EXPECT_LE(lines, 11U);
}

TEST_F(JsonEvents, InteractiveRunRedrawsInPlaceEvenInALog) {
    addUnit(1);
    machine.setConsoleTerminals(false, false);
    EXPECT_EQ(runInteractiveUpdate(), EXIT_STATUS_SUCCESS);
    EXPECT_NE(machine.console().find("\b\b\b100%"), std::string::npos);
    EXPECT_EQ(machine.console().find("  logic "), std::string::npos);
}

}  // namespace
}  // namespace tessaril::test
