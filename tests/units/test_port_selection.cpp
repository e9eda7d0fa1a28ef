// SPDX-License-Identifier: Apache-2.0
// Ports named by their adapter (usb-sn:, usb-path:, usb-id:), --all-ports
// --only, --identify, and the adapter in a run's records, on the in-memory
// machine whose ports carry the identities a USB listing would give.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "HexText.h"
#include "TestIo.h"
#include "ToolTest.h"
#include "firmware/BinImage.h"
#include "units/PortSelectors.h"
#include "units/UnitRecords.h"

namespace tessaril::test {
namespace {

using Json = nlohmann::json;

PortIdentity ftdi(const std::string& serial, const std::string& location) {
    PortIdentity identity;
    identity.usb = true;
    identity.vendorId = "0403";
    identity.productId = "6001";
    identity.product = "FT232R USB UART";
    identity.serialNumber = serial;
    identity.location = location;
    identity.driver = "ftdi_sio";
    return identity;
}

TEST(PortSelectors, ParsedOrRefusedInWords) {
    struct Case {
        const char* text;
        bool valid;
        units::PortSelector::Kind kind;
        const char* value;  // the value, or "vendor:product" for usb-id
    };
    using Kind = units::PortSelector::Kind;
    const Case cases[] = {
        {"usb-sn:A10KX3Q7", true, Kind::SerialNumber, "A10KX3Q7"},
        {"usb-sn:with:colon", true, Kind::SerialNumber, "with:colon"},
        {"usb-path:1-1.3", true, Kind::Location, "1-1.3"},
        {"usb-path:Port_#0003.Hub_#0004", true, Kind::Location, "Port_#0003.Hub_#0004"},
        {"usb-id:0403:6001", true, Kind::UsbId, "0403:6001"},
        {"usb-id:10C4:EA60", true, Kind::UsbId, "10c4:ea60"},  // kept in lower case
        {"usb-sn:", false, Kind::SerialNumber, ""},
        {"usb-path:", false, Kind::Location, ""},
        {"usb-id:403:6001", false, Kind::UsbId, ""},
        {"usb-id:0403", false, Kind::UsbId, ""},
        {"usb-id:0403:60g1", false, Kind::UsbId, ""},
        {"usb-id:0403:6001:1", false, Kind::UsbId, ""},
        {"usb-id:", false, Kind::UsbId, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(units::looksLikeSelector(c.text));
        units::PortSelector selector;
        std::string problem;
        ASSERT_EQ(units::parseSelector(c.text, selector, problem), c.valid) << problem;
        if (!c.valid) {
            EXPECT_EQ(problem.rfind(c.text, 0), 0U) << problem;  // the message names it
            continue;
        }
        EXPECT_EQ(selector.kind, c.kind);
        EXPECT_EQ(selector.kind == Kind::UsbId ? selector.vendorId + ":" + selector.productId
                                               : selector.value,
                  c.value);
    }
    for (const char* text : {"COM3", "/dev/ttyUSB0", "usb:1-1", "USB-SN:A1"}) {
        EXPECT_FALSE(units::looksLikeSelector(text)) << text;
    }
}

TEST(PortSelectors, MatchTheAdapterAndNothingElse) {
    PortIdentity upper = ftdi("A1", "1-1.3");
    upper.vendorId = "0403";
    upper.productId = "6001";
    const PortIdentity none;  // a port with no USB identity (a UART)
    struct Case {
        const char* selector;
        const PortIdentity* identity;
        bool matches;
    };
    const PortIdentity a = ftdi("A1", "1-1.3");
    const PortIdentity linuxStyle = ftdi("A2", "1-1.3:1.0");  // socket and interface
    PortIdentity otherIds = ftdi("B2", "1-1.4");
    otherIds.productId = "6015";
    PortIdentity capitals = ftdi("C3", "2-1");
    capitals.vendorId = "10C4";  // a platform that kept capitals
    capitals.productId = "EA60";
    const Case cases[] = {
        {"usb-sn:A1", &a, true},
        {"usb-sn:a1", &a, false},  // a serial number is compared as written
        {"usb-sn:A", &a, false},
        {"usb-path:1-1.3", &a, true},
        {"usb-path:1-1", &a, false},            // the hub is not the socket
        {"usb-path:1-1.3", &linuxStyle, true},  // the socket: every interface there
        {"usb-path:1-1.3:1.0", &linuxStyle, true},
        {"usb-path:1-1.3:1.1", &linuxStyle, false},
        {"usb-path:1-1", &linuxStyle, false},
        {"usb-id:0403:6001", &a, true},
        {"usb-id:0403:6001", &otherIds, false},
        {"usb-id:10c4:ea60", &capitals, true},
        {"usb-id:10C4:EA60", &capitals, true},
        {"usb-sn:A1", &none, false},
        {"usb-path:1-1.3", &none, false},
        {"usb-id:0403:6001", &none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        units::PortSelector selector;
        std::string problem;
        ASSERT_TRUE(units::parseSelector(c.selector, selector, problem));
        EXPECT_EQ(units::selectorMatches(selector, *c.identity), c.matches);
    }
    using units::AdapterWords;
    EXPECT_EQ(units::adapterInWords(a), "0403:6001 FT232R USB UART, serial A1, at 1-1.3");
    EXPECT_EQ(units::adapterInWords(none), "no USB identity");
    EXPECT_EQ(units::adapterInWords(a, AdapterWords::Short), "A1 at 1-1.3");
    EXPECT_EQ(units::adapterInWords(none, AdapterWords::Short), "");
    EXPECT_EQ(units::adapterInWords(a, AdapterWords::RunLine), "0403:6001 serial A1 at 1-1.3");
}

class PortSelection : public ToolTest {
  protected:
    // Two units of different variants behind two adapters of one kind: the
    // variant identified says which unit a selector reached.
    void twoAdapters() {
        sim::UnitConfig receiver;
        receiver.role = sim::Role::Receiver;
        transmitter_ = &addUnit(1);
        receiver_ = &addUnit(2, receiver);
        machine.setIdentity(1, ftdi("FTA1", "1-1.2"));
        machine.setIdentity(2, ftdi("FTB2", "1-1.3"));
    }

    std::vector<Json> events() const {
        std::vector<Json> found;
        std::istringstream lines(machine.console());
        std::string line;
        while (std::getline(lines, line)) {
            found.push_back(Json::parse(line));  // throws, failing the test, on a bad line
        }
        return found;
    }
    Json firstEvent(const std::string& name) const {
        for (const Json& event : events()) {
            if (event.at("event") == name) {
                return event;
            }
        }
        ADD_FAILURE() << "no " << name << " event in " << machine.console();
        return Json::object();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const Json& event : events()) {
            all.push_back(event.at("event"));
        }
        return all;
    }
    static bool sentAnUpload(const sim::UnitSim& unit) {
        return std::any_of(unit.commands().begin(), unit.commands().end(),
                           [](const sim::ReceivedCommand& command) {
                               return command.text.rfind("%fw -l", 0) == 0 ||
                                      command.text.rfind("%fw -h", 0) == 0;
                           });
    }

    sim::UnitSim* transmitter_ = nullptr;
    sim::UnitSim* receiver_ = nullptr;
};

// usb-sn: and usb-path: reach the unit behind that adapter, and the port event
// carries the adapter; the other unit is never sent a byte.
TEST_F(PortSelection, SerialAndSocketSelectTheirUnit) {
    twoAdapters();
    // A port named by its number carries its adapter as well, asked of the
    // system without a listing (which would open every port).
    for (const char* given : {"usb-sn:FTB2", "usb-path:1-1.3", "COM2"}) {
        SCOPED_TRACE(given);
        machine.clearConsole();
        const int listingsBefore = machine.listings();
        ASSERT_EQ(runArguments({"--port", given, "--identify", "--json"}), EXIT_STATUS_SUCCESS)
            << machine.consoleError();
        EXPECT_EQ(firstEvent("unit").at("role"), "RX");
        const Json port = firstEvent("port");
        EXPECT_EQ(port.at("com"), 2);
        EXPECT_EQ(port.at("adapter_serial"), "FTB2");
        EXPECT_EQ(port.at("adapter_location"), "1-1.3");
        if (std::string(given) == "COM2") {
            EXPECT_EQ(machine.listings(), listingsBefore);
        }
    }
    EXPECT_TRUE(transmitter_->commands().empty());
    EXPECT_NE(machine.consoleError().find("Adapter         : 0403:6001 serial FTB2 at 1-1.3"),
              std::string::npos)
        << machine.consoleError();
}

// A selector that matches no port ends with 255 and lists what it was compared
// with; one that matches several ends with 2 and lists those; either way no
// port is opened. A malformed one is a usage error.
TEST_F(PortSelection, NoMatchOrSeveralMatchesAreRefusedWithTheList) {
    twoAdapters();
    machine.attachSilentPort(3);  // a port with no USB identity
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {{"--port", "usb-sn:NOPE"},
         EXIT_STATUS_PORT_FAILED,
         {"usb-sn:NOPE matches no port; the ports considered:\n",
          "  COM1 mem:COM1: 0403:6001 FT232R USB UART, serial FTA1, at 1-1.2\n",
          "  COM3 mem:COM3: no USB identity\n"}},
        {{"--port", "usb-id:0403:6001"},
         EXIT_STATUS_USAGE,
         {"--port usb-id:0403:6001 matches 2 ports; name one by usb-sn: or usb-path::\n",
          "  COM2 mem:COM2: 0403:6001 FT232R USB UART, serial FTB2, at 1-1.3\n"}},
        {{"--port", "COM3", "--port", "usb-ID:0403:6001"},
         EXIT_STATUS_USAGE,
         {"--port usb-ID:0403:6001: not a COM number nor a serial device"}},
        {{"--port", "usb-id:0403"}, EXIT_STATUS_USAGE, {"--port usb-id:0403: write usb-id:VVVV"}},
        {{"--port", "usb-path:1-1.2", "--port", "mem:COM1"},
         EXIT_STATUS_USAGE,
         {"--port usb-path:1-1.2 and --port mem:COM1 name the same port"}},
        {{"--port", "COM3", "--only", "usb-sn:FTA1"},
         EXIT_STATUS_USAGE,
         {"--only requires --all-ports"}},
        {{"--all-ports", "--only", "usb-sn:"},
         EXIT_STATUS_USAGE,
         {"--only usb-sn:: give the adapter's USB serial number"}},
        {{"--list-ports", "--identify"}, EXIT_STATUS_USAGE, {"--identify go with --port"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        machine.clearConsole();
        EXPECT_EQ(runArguments(c.arguments), c.status);
        // A refusal goes to standard error, a port that is not there to standard output.
        const std::string output = machine.console() + machine.consoleError();
        for (const std::string& text : c.said) {
            EXPECT_NE(output.find(text), std::string::npos) << text << "\n---\n"
                                                            << output.substr(0, 800);
        }
        EXPECT_EQ(machine.calls("openPort"), 0);
        EXPECT_TRUE(machine.startedProcesses().empty());
    }
    // With --json the refusal is a result event too.
    machine.clearConsole();
    EXPECT_EQ(runArguments({"--port", "usb-sn:NOPE", "--json"}), EXIT_STATUS_PORT_FAILED);
    const Json result = firstEvent("result");
    EXPECT_EQ(result.at("message"), "usb-sn:NOPE matches no port");
    EXPECT_EQ(result.at("cause"), "absent");
    machine.clearConsole();
    EXPECT_EQ(runArguments({"--port", "usb-id:0403:6001", "--json"}), EXIT_STATUS_USAGE);
    EXPECT_EQ(firstEvent("result").at("message"),
              "--port usb-id:0403:6001 matches 2 ports; name one by usb-sn: or usb-path::");
}

// An adapter plugged in while the run waits is found by its selector.
TEST_F(PortSelection, WaitForTheSelectedAdapter) {
    addUnit(1);
    machine.setIdentity(1, ftdi("FTA1", "1-1.2"));
    EXPECT_EQ(runArguments({"--port", "usb-sn:LATE", "--wait-port", "2"}), EXIT_STATUS_PORT_FAILED);
    EXPECT_GE(machine.listings(), 8);  // looked for again every 250 ms
    EXPECT_NE(machine.console().find("usb-sn:LATE matches no port"), std::string::npos);
}

// --identify tells what an update would send, and sends nothing past
// identification; the images it announces are the ones an update then sends.
TEST_F(PortSelection, IdentifyTellsTheUpdateAndSendsNothingElse) {
    sim::UnitConfig config;
    config.role = sim::Role::Receiver;
    config.revision = 2;
    config.deviceCode = DEVICE_XC7A35_484;
    config.consoleBaud = 9600;
    const sim::UnitSim& unit = addUnit(3, config);
    machine.setIdentity(3, ftdi("FTC3", "1-1.4"));
    ASSERT_EQ(runArguments({"--port", "COM3", "--identify", "--json"}), EXIT_STATUS_SUCCESS)
        << machine.consoleError();
    EXPECT_FALSE(sentAnUpload(unit));
    EXPECT_TRUE(unit.fpgaImage().empty());
    EXPECT_EQ(names(),
              (std::vector<std::string>{"start", "port", "unit", "image", "image", "result"}));
    EXPECT_EQ(firstEvent("port").at("baud"), 9600);
    EXPECT_EQ(firstEvent("port").at("adapter_serial"), "FTC3");
    EXPECT_EQ(firstEvent("result").at("message"),
              "identified on COM3 at 9600 baud; nothing else was sent");
    const std::vector<Json> told = events();
    const std::string& text = machine.consoleError();
    EXPECT_NE(text.find("Identified; nothing else is sent. An update would send:\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("  the programmable logic ") +
                        AUTOGEN_FILES[IMAGE_INDEX_RX_XC7A35].filePath + ", "),
              std::string::npos)
        << text;

    // Nor does a several-unit run's child list the ports (its siblings hold
    // theirs): the system names its adapter without opening a port.
    const int listed = machine.listings();
    resetToolState();
    machine.clearConsole();
    EXPECT_EQ(runArguments({"--port", "COM3", "--identify", "--json", "--parent", "77"}),
              EXIT_STATUS_SUCCESS);
    EXPECT_EQ(machine.listings(), listed);
    EXPECT_EQ(firstEvent("port").at("adapter_serial"), "FTC3");

    // The update that follows sends the very images told.
    resetToolState();
    machine.clearConsole();
    ASSERT_EQ(runArguments({"--port", "COM3", "--json", "--fast"}), EXIT_STATUS_SUCCESS);
    std::vector<Json> toldImages;
    std::vector<Json> sentImages;
    for (const Json& event : told) {
        if (event.at("event") == "image") {
            toldImages.push_back(event);
        }
    }
    for (const Json& event : events()) {
        if (event.at("event") == "image") {
            sentImages.push_back(event);
        }
    }
    ASSERT_EQ(toldImages.size(), 2U);
    ASSERT_EQ(sentImages.size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        for (const char* field : {"phase", "index", "file", "length", "checksum"}) {
            EXPECT_EQ(toldImages[i].at(field), sentImages[i].at(field)) << field;
        }
    }
    EXPECT_EQ(toldImages[0].at("length").get<size_t>(), unit.fpgaImage().size());
    EXPECT_EQ(toldImages[1].at("checksum").get<uint32_t>(), checksumOf(unit.firmwareImage()));
}

// A unit that does not answer, or that the tool has no image for, is not
// identified: status 1.
TEST_F(PortSelection, IdentifyFailsWhenTheUnitIsNotKnown) {
    machine.attachSilentPort(1);
    sim::UnitConfig stranger;
    stranger.identityOverride = "Someone else's box";
    const sim::UnitSim& unit = addUnit(2, stranger);
    for (const char* port : {"COM1", "COM2"}) {
        SCOPED_TRACE(port);
        resetToolState();
        machine.clearConsole();
        EXPECT_EQ(runArguments({"--port", port, "--identify", "--json"}),
                  EXIT_STATUS_UPDATE_FAILED);
        EXPECT_EQ(firstEvent("result").at("status"), EXIT_STATUS_UPDATE_FAILED);
    }
    EXPECT_FALSE(sentAnUpload(unit));
}

using Script = MemoryPlatform::ScriptedProcess;

// A child that says `lines` one by one and ends with `status`.
Script childSaying(const std::string& port, const std::vector<std::string>& lines, int status) {
    Script script;
    script.whenArgument = port;
    uint64_t atMs = 1000;
    for (const std::string& line : lines) {
        script.output.push_back({atMs, line + "\n"});
        atMs += 1000;
    }
    script.endsAtMs = atMs;
    script.status = status;
    return script;
}

Script probeFinds(const std::string& port, int baud) {
    return childSaying(port,
                       {R"({"event":"port","com":0,"device":")" + port + R"(","baud":)" +
                            std::to_string(baud) + "}",
                        R"({"event":"result","status":0,"message":"found"})"},
                       EXIT_STATUS_SUCCESS);
}

Script identifies(const std::string& port, const std::string& role) {
    return childSaying(
        port,
        {R"({"event":"port","com":0,"device":")" + port + R"(","baud":9600,"adapter_serial":""})",
         R"({"event":"unit","role":")" + role +
             R"(","revision":1,"firmware":"1.0.9","model":"A7","fpga":"1.2","device":4})",
         R"({"event":"image","phase":"logic","index":1,"file":"l.mcs","length":10,"checksum":5})",
         R"({"event":"image","phase":"firmware","index":0,"file":"m.hex","length":7,"checksum":9})",
         R"({"event":"result","status":0,"message":"identified","seconds":4.0})"},
        EXIT_STATUS_SUCCESS);
}

// --all-ports --only probes the matching ports and no other; --identify then
// has each unit found identified by its own child, side by side, and the
// records name each unit's adapter.
TEST_F(PortSelection, OnlyTheChosenAdaptersAreProbedAndIdentified) {
    machine.attachSilentPort(1);
    machine.attachSilentPort(2);
    machine.attachSilentPort(3);
    machine.attachSilentPort(4);
    machine.setIdentity(1, ftdi("FTA1", "1-1.2"));
    PortIdentity other = ftdi("CP9", "1-1.5");
    other.vendorId = "10c4";
    other.productId = "ea60";
    machine.setIdentity(2, other);
    machine.setIdentity(3, ftdi("FTC3", "1-1.4"));
    machine.scriptProcess(probeFinds("mem:COM1", 9600));
    machine.scriptProcess(childSaying("mem:COM3", {R"({"event":"result","status":1})"}, 1));
    machine.scriptProcess(identifies("mem:COM1", "TX"));
    machine.setConsoleTerminals(false, false);
    TempDir logs("identify");

    EXPECT_EQ(runArguments({"--all-ports", "--only", "usb-id:0403:6001", "--only", "usb-sn:NONE",
                            "--identify", "--json", "--log-dir", logs.path()}),
              EXIT_STATUS_SUCCESS)
        << machine.consoleError();
    const auto& started = machine.startedProcesses();
    ASSERT_EQ(started.size(), 3U);
    EXPECT_EQ(started[0].argv[2], "mem:COM1");
    EXPECT_EQ(started[1].argv[2], "mem:COM3");  // COM2 (another kind) and COM4 untouched
    EXPECT_EQ(started[2].argv, (std::vector<std::string>{
                                   MemoryPlatform::kProgramPath, "--port", "mem:COM1", "--json",
                                   "--parent", "4242", "--identify", "--baud", "9600", "--trace",
                                   std::filesystem::canonical(logs.file("latest")).string() +
                                       "/mem_COM1-serial.trace"}));
    // The child knew no adapter: the parent's listing fills its port event.
    const Json port = firstEvent("port");
    EXPECT_EQ(port.at("adapter_serial"), "FTA1");
    EXPECT_EQ(port.at("adapter_location"), "1-1.2");
    const Json summary = Json::parse(readFile(logs.file("latest") + "/summary.json"));
    ASSERT_EQ(summary.at("units").size(), 1U);
    EXPECT_EQ(summary.at("units")[0].at("adapter_serial"), "FTA1");
    EXPECT_EQ(summary.at("units")[0].at("adapter_location"), "1-1.2");
    EXPECT_EQ(summary.at("units")[0].at("fpga"), "A7 1.2");
    const std::string& text = machine.consoleError();
    // A dry run: the row says what an update would do, never that one was made.
    EXPECT_NE(text.find("mem_COM1    FTA1 at 1-1.2           TX rev 1 XC7A100  1.0.9        "
                        "           4.0  0 identified, would send 1.0.10\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("mem_COM1 (adapter FTA1 at 1-1.2): TX rev 1 XC7A100 at 9600 baud, "
                        "firmware 1.0.9, FPGA A7 1.2; would send logic l.mcs (10 bytes, checksum "
                        "5), firmware m.hex (7 bytes, checksum 9)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("1 of 1 units identified; nothing else was sent."), std::string::npos);
}

// Several ports named: every one must be identified for status 0; the
// selector goes into the record, the device to the child.
TEST_F(PortSelection, SeveralPortsIdentifiedSideBySide) {
    twoAdapters();
    machine.scriptProcess(identifies("mem:COM2", "RX"));
    machine.scriptProcess(childSaying(
        "mem:COM1", {R"({"event":"result","status":1,"message":"no unit answered"})"}, 1));
    machine.setConsoleTerminals(false, false);
    TempDir logs("identify-several");
    EXPECT_EQ(runArguments({"--port", "usb-sn:FTB2", "--port", "mem:COM1", "--identify",
                            "--log-dir", logs.path()}),
              EXIT_STATUS_UPDATE_FAILED);
    const auto& started = machine.startedProcesses();
    ASSERT_EQ(started.size(), 2U);
    EXPECT_EQ(started[0].argv[2], "mem:COM2");
    EXPECT_EQ(started[0].startedAtMs, started[1].startedAtMs);
    const Json summary = Json::parse(readFile(logs.file("latest") + "/summary.json"));
    EXPECT_EQ(summary.at("status"), EXIT_STATUS_UPDATE_FAILED);
    EXPECT_EQ(summary.at("units")[0].at("given"), "usb-sn:FTB2");
    EXPECT_EQ(summary.at("units")[0].at("port"), "mem_COM2");
    EXPECT_EQ(summary.at("units")[0].at("adapter_location"), "1-1.3");
    // Named by its device, its adapter is still known from the listing.
    EXPECT_EQ(summary.at("units")[1].at("adapter_serial"), "FTA1");
    EXPECT_NE(machine.console().find("1 of 2 units identified"), std::string::npos);
}

}  // namespace
}  // namespace tessaril::test
