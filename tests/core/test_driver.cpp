// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "ToolTest.h"

namespace tessaril::test {
namespace {

// Runs the whole tool from its two entry points and judges it by exit status, console text and
// what reached the unit. runInteractiveUpdate searches for the unit, asks the operator for port
// and rate when the search fails, and waits for one key at the end. runUpdateOnPort takes the port
// and a rate, where 0 means the rate is to be detected, and never prompts or waits for a key in
// these tests. Console texts are compared byte for byte, so a change of wording or line ends in
// the tool must be made here too.
class Driver : public ToolTest {};

// Ends right after the progress dots, because the next text depends on whether the search
// succeeds; each test appends its own continuation.
const std::string kBanner =
    "\n\rYou are about to upload the firmware version 1.0.10"
    "\n\r\n\rDetecting COM port and Baud Rate..................";

TEST_F(Driver, OperatorPortAndRateWhenDiscoveryFindsNothing) {
    const sim::UnitSim& unit = addUnit(40, 115200);  // beyond what discovery tries
    machine.queueInput("40");
    machine.queueInput("");  // blank lines are passed over, as by a number read
    // The blanks around the number must be ignored: the console below shows the rate as plain
    // 115200.
    machine.queueInput(" 115200 ");
    EXPECT_EQ(runInteractiveUpdate(), EXIT_STATUS_SUCCESS);
    const std::string expected = kBanner +
                                 "FAILED\n\r\n\rEnter the COM port number : \r\nOpening COM40"
                                 "....................OK\r\n\n\r\n\rEnter the BAUD RATE       : "
                                 "\r\nSetting baud rate at 115200..........OK\r\n"
                                 "Checking firmware version";
    // Only the start is pinned, since the progress of the update itself follows.
    EXPECT_EQ(machine.console().substr(0, expected.size()), expected);
    EXPECT_NE(machine.console().find("The update was successful"), std::string::npos);
    EXPECT_EQ(machine.keyWaits(), 1);
    EXPECT_FALSE(unit.firmwareImage().empty());
}

TEST_F(Driver, RateEqualToTheStoredOneTouchesNothing) {
    machine.attachSilentPort(40);
    machine.queueInput("40");
    machine.queueInput("9600");  // no free port for discovery: 9600 is still stored
    // The silent port accepts both entries, so the run gets past the setup and fails only in the
    // update, for want of an answer.
    EXPECT_EQ(runInteractiveUpdate(), EXIT_STATUS_UPDATE_FAILED);
    // A third call would mean that the rate entered had been written to the port again although it
    // was already stored.
    EXPECT_EQ(machine.calls("applyLineSettings"), 2);  // the open, then flow control on
    EXPECT_NE(machine.console().find("Setting baud rate at 9600..........OK\r\n"),
              std::string::npos);
}

struct EntryCase {
    const char* name;
    // Lines typed by the operator, in order; when they run out, the next prompt finds no input.
    std::vector<std::string> input;
    // Everything printed after kBanner up to the end of the run, not just a fragment.
    std::string consoleAfterBanner;
};

class RefusedEntries : public Driver, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(RefusedEntries, EndTheRunWithStatus255) {
    const EntryCase& c = GetParam();
    // COM40 lies outside the search, so the prompts appear, yet it exists, so the cases that enter
    // "40" get as far as the rate.
    addUnit(40, 115200);
    machine.refuseBaudRate(12345);
    for (const auto& line : c.input) {
        machine.queueInput(line);
    }
    EXPECT_EQ(runInteractiveUpdate(), EXIT_STATUS_PORT_FAILED);
    EXPECT_EQ(machine.console(), kBanner + c.consoleAfterBanner);
    EXPECT_EQ(machine.keyWaits(), 1);
    // No port from 1 to 32 exists here, so the search has nowhere to send a probe either.
    EXPECT_EQ(writes().size(), 0U);  // nothing reached the unit
    EXPECT_FALSE(machine.portOpen());
}

// The leading FAILED completes the "Detecting" line that kBanner leaves open.
const std::string kPortPrompt = "FAILED\n\r\n\rEnter the COM port number : ";
// The console after the prompt when `entry` is no COM port number.
std::string notAPortNumber(const std::string& entry) {
    // The entry is quoted back as typed, so the operator sees what was misread.
    return kPortPrompt + "\r\nERROR: \"" + entry +
           "\" is not a COM port number (1 to 99999999).\r\n\r\nPress any key to exit";
}
// Must stay below kPortPrompt: both are built at start-up in the order they are defined, and this
// one copies the other.
const std::string kPortOpened =
    kPortPrompt + "\r\nOpening COM40....................OK\r\n\n\r\n\rEnter the BAUD RATE       : ";

// The first four entries are turned down before any attempt to open: "4x" shows that a number must
// fill the whole entry, and 123456789 is above the limit of 99999999. "7" is a valid number, so
// its error comes from the open itself and follows the dots directly. With "40" the port opens,
// and the rate then fails as text, as a negative number, at the port, or for lack of input.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedEntries,
    ::testing::Values(
        EntryCase{"PortNotANumber", {"abc"}, notAPortNumber("abc")},
        EntryCase{"PortWithTrailingText", {"4x"}, notAPortNumber("4x")},
        EntryCase{"PortZero", {"0"}, notAPortNumber("0")},
        EntryCase{"PortOfNineDigits", {"123456789"}, notAPortNumber("123456789")},
        EntryCase{"NoInputAtAll",
                  {},
                  kPortPrompt + "\r\nERROR: No COM port number was entered.\r\n"
                                "\r\nPress any key to exit"},
        EntryCase{"MissingPort",
                  {"7"},
                  kPortPrompt + "\r\nOpening COM7....................ERROR: Opening COM7 failed !"
                                "\r\nCOM7 does not exist.\r\nPress any key to exit"},
        EntryCase{
            "RateNotANumber",
            {"40", "fast"},
            kPortOpened + "\r\nERROR: \"fast\" is not a baud rate.\r\n\r\nPress any key to exit"},
        EntryCase{
            "NegativeRate",
            {"40", "-9600"},
            kPortOpened + "\r\nERROR: \"-9600\" is not a baud rate.\r\n\r\nPress any key to exit"},
        EntryCase{"RateRefusedByThePort",
                  {"40", "12345"},
                  kPortOpened +
                      "\r\nSetting baud rate at 12345..........\r\nERROR: COM40 does not accept "
                      "the baud rate 12345.\r\n\r\nPress any key to exit"},
        EntryCase{
            "NoRate",
            {"40"},
            kPortOpened + "\r\nERROR: No baud rate was entered.\r\n\r\nPress any key to exit"}),
    [](const ::testing::TestParamInfo<EntryCase>& param) { return std::string(param.param.name); });

// A search that finds no unit says, before the operator is asked, what it
// could not say on its dotted line; the specified texts around it stay.
TEST_F(Driver, SearchThatFindsNoUnitSaysWhyBeforeThePrompt) {
    const std::string denied =
        "Permission to open COM2 (/dev/ttyUSB0) is denied: the user must belong to the group "
        "that owns the device (usually dialout).";
    struct Case {
        const char* name;
        void (*prepare)(MemoryPlatform& machine);
        const char* entry;
        std::string console;
    };
    const Case cases[] = {
        {"NoPortAtAll", [](MemoryPlatform&) {}, nullptr,
         kBanner +
             "FAILED\r\nNo serial port was found on this computer: connect the unit's serial "
             "adapter (and install its driver), then run the tool again." +
             "\n\r\n\rEnter the COM port number : \r\nERROR: No COM port number was "
             "entered.\r\n\r\nPress any key to exit"},
        {"PortTheUserMayNotOpen",
         [](MemoryPlatform& m) {
             m.attachSilentPort(1);
             m.denyPort(2);
             m.setDevice(2, "/dev/ttyUSB0");
         },
         "2",
         kBanner + "FAILED\r\n" + denied +
             "\n\r\n\rEnter the COM port number : \r\nOpening COM2....................ERROR: "
             "Opening COM2 failed !\r\nPermission to open COM2 is denied: the user must belong "
             "to the group that owns the device (usually dialout).\r\nPress any key to exit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPlatform fresh;
        installPlatform(&fresh);
        resetToolState();
        c.prepare(fresh);
        if (c.entry != nullptr) {
            fresh.queueInput(c.entry);
        }
        EXPECT_EQ(runInteractiveUpdate(), EXIT_STATUS_PORT_FAILED);
        EXPECT_EQ(fresh.console(), c.console);
        EXPECT_EQ(fresh.keyWaits(), 1);
        resetToolState();
        installPlatform(&machine);
    }
}

TEST_F(Driver, FailedUpdateEndsWithItsMessageAndStatus1) {
    sim::UnitConfig config;
    // A device code the tool has no image for, so the run finds the unit but must stop before any
    // upload.
    config.deviceCode = 7;
    addUnit(1, config);
    EXPECT_EQ(runInteractiveUpdate(), EXIT_STATUS_UPDATE_FAILED);
    const std::string end =
        "FAILED, Unknown product\r\nERROR: this tool carries no image for the FPGA device code "
        "7.\r\n\n\rERROR: The update was not successful.\r\n"
        "\r\nPress any key to exit";
    // Guards the subtraction below: with a shorter console the unsigned difference would wrap
    // round and substr would throw.
    ASSERT_GE(machine.console().size(), end.size());
    EXPECT_EQ(machine.console().substr(machine.console().size() - end.size()), end);
    EXPECT_FALSE(machine.portOpen());
    // The shared buffers must be freed on the failure path too, not only after a successful
    // update.
    EXPECT_EQ(gDataBuffer, nullptr);  // buffers released
    EXPECT_EQ(gHexFirmware, nullptr);
}

TEST_F(Driver, UpdateOnAGivenPortAsksNothing) {
    addUnit(5, 57600);
    machine.attachSilentPort(1);
    EXPECT_EQ(runUpdateOnPort(5, 0), EXIT_STATUS_SUCCESS);
    const std::string start =
        "\n\rYou are about to upload the firmware version 1.0.10"
        "\n\r\n\rDetecting Baud Rate on COM5..................OK\r\n"
        "Port            : COM5\r\nBaud rate       : 57600 \r\n\r\n";
    EXPECT_EQ(machine.console().substr(0, start.size()), start);
    EXPECT_EQ(machine.keyWaits(), 0);
    EXPECT_NE(machine.console().find("The update was successful"), std::string::npos);
    EXPECT_EQ(machine.console().find("Press any key"), std::string::npos);
}

// An identification says from its first line that it sends nothing, and
// whether the update it tells would change the unit.
TEST_F(Driver, IdentificationSpeaksAsADryRun) {
    struct Case {
        const char* firmware;
        std::string told;
        std::string message;
    };
    const Case cases[] = {
        {"1.0.9", "The unit runs the firmware version 1.0.9; an update would send 1.0.10.\r\n",
         "identified on COM5 at 9600 baud; nothing else was sent"},
        {"1.0.10",
         "Already current: the unit runs the firmware version 1.0.10; an update would send the "
         "same version again.\r\n",
         "identified on COM5 at 9600 baud, already current (firmware 1.0.10); nothing else was "
         "sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        resetToolState();
        machine.clearConsole();
        sim::UnitConfig config;
        config.firmwareVersion = c.firmware;
        config.consoleBaud = 9600;
        const sim::UnitSim& unit = addUnit(5, config);
        PortRunOptions options;
        options.identifyOnly = true;
        options.json = true;
        EXPECT_EQ(runUpdateOnPort(5, options), EXIT_STATUS_SUCCESS);
        const std::string& text = machine.consoleError();
        EXPECT_EQ(text.rfind("\n\rIdentifying the unit; nothing is uploaded. An update would "
                             "send the firmware version 1.0.10\n\r\n\rDetecting Baud Rate on COM5",
                             0),
                  0U)
            << text;
        EXPECT_EQ(text.find("You are about to upload"), std::string::npos);
        ASSERT_GE(text.size(), c.told.size());
        EXPECT_EQ(text.substr(text.size() - c.told.size()), c.told);
        EXPECT_NE(machine.console().find("\"message\":\"" + c.message + "\""), std::string::npos)
            << machine.console();
        EXPECT_TRUE(unit.fpgaImage().empty());
    }
}

// A --port run's messages name the port as the operator gave it: a device as
// given, a COM number with the device behind it; never a number the tool
// gave a device the operator named.
TEST_F(Driver, GivenPortIsNamedAsTheOperatorNamedIt) {
    struct Case {
        const char* name;
        const char* given;
        void (*prepare)(MemoryPlatform& machine);
        int port;
        int baud;
        int status;
        std::vector<std::string> said;
        std::string message;
    };
    const std::string lost = " was lost: the adapter was unplugged or the device is gone.";
    const Case cases[] = {
        {"MissingDevice",
         "/dev/ttyUSB1",
         [](MemoryPlatform&) {},
         6,
         0,
         EXIT_STATUS_PORT_FAILED,
         {"Detecting Baud Rate on /dev/ttyUSB1..................FAILED\r\nERROR: Opening "
          "/dev/ttyUSB1 failed !\r\n/dev/ttyUSB1 does not exist.\r\n"},
         "the port could not be opened or set up: /dev/ttyUSB1 does not exist."},
        {"DeviceLostMidTransfer",
         "/dev/ttyUSB1",
         [](MemoryPlatform& m) { m.unplugAt(30000); },
         3,
         115200,
         EXIT_STATUS_UPDATE_FAILED,
         {"\r\nOpening /dev/ttyUSB1....................OK\r\n", "ERROR: /dev/ttyUSB1" + lost},
         "the update failed while sending the programmable logic: /dev/ttyUSB1" + lost},
        {"RateRefusedOnADevice",
         "/dev/ttyUSB1",
         [](MemoryPlatform& m) { m.refuseBaudRate(300); },
         3,
         300,
         EXIT_STATUS_PORT_FAILED,
         {"ERROR: /dev/ttyUSB1 does not accept the baud rate 300.\r\n"},
         "the port could not be opened or set up: /dev/ttyUSB1 does not accept the baud rate "
         "300."},
        {"ComNumberOfADevice",
         "COM4",
         [](MemoryPlatform& m) {
             m.attachSilentPort(4);
             m.setDevice(4, "/dev/ttyUSB2");
         },
         4,
         0,
         EXIT_STATUS_UPDATE_FAILED,
         {"Detecting Baud Rate on COM4 (/dev/ttyUSB2)..................FAILED\r\n"},
         "the update failed while looking for the unit: No unit answered on COM4 (/dev/ttyUSB2) "
         "at any baud rate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetToolState();
        machine.clearConsole();
        addUnit(3);
        c.prepare(machine);
        PortRunOptions options;
        options.baudRate = c.baud;
        options.json = true;
        options.portName = c.given;
        EXPECT_EQ(runUpdateOnPort(c.port, options), c.status);
        const std::string& text = machine.consoleError();
        for (const std::string& line : c.said) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
        }
        if (c.given[0] == '/') {
            EXPECT_EQ(text.find("COM" + std::to_string(c.port)), std::string::npos) << text;
        }
        EXPECT_NE(machine.console().find("\"message\":\"" + c.message + "\""), std::string::npos)
            << machine.console();
    }
}

// A run given its port, and its rate or 0: the unit is on COM5 at 9600 baud.
struct GivenPortCase {
    const char* name;
    // A plain function pointer, so the lambdas in the cases cannot capture anything; all they may
    // change is the machine passed in.
    void (*prepare)(MemoryPlatform& machine);  // the rest of the machine
    int port;
    int baud;
    int status;
};

// GoogleTest finds this overload through the type's namespace and uses it in failure messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const GivenPortCase& c, std::ostream* out) {
    *out << c.name;
}

class DriverOnAGivenPort : public Driver, public ::testing::WithParamInterface<GivenPortCase> {};

TEST_P(DriverOnAGivenPort, EndsWithTheRunsStatusAndAsksNothing) {
    const GivenPortCase& c = GetParam();
    const sim::UnitSim& unit = addUnit(5, 9600);
    // Runs after the unit is attached to COM5, so a case only adds what differs, such as a refused
    // rate or a second port.
    c.prepare(machine);
    EXPECT_EQ(runUpdateOnPort(c.port, c.baud), c.status);
    EXPECT_EQ(machine.keyWaits(), 0);
    if (c.status == EXIT_STATUS_SUCCESS) {
        // With the rate given there is no probing: the version query comes first.
        ASSERT_FALSE(unit.commands().empty());
        // Had the rate been probed, the first command would have been the "%help -c version" probe
        // instead.
        EXPECT_EQ(unit.commands().front().text, "%fw -v");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverOnAGivenPort,
    ::testing::Values(
        GivenPortCase{"UnitAtTheGivenRate", [](MemoryPlatform&) {}, 5, 9600, EXIT_STATUS_SUCCESS},
        GivenPortCase{"MissingPort", [](MemoryPlatform&) {}, 6, 9600, EXIT_STATUS_PORT_FAILED},
        GivenPortCase{"RateRefusedByThePort", [](MemoryPlatform& m) { m.refuseBaudRate(300); }, 5,
                      300, EXIT_STATUS_PORT_FAILED},
        GivenPortCase{"MissingPortWithoutRate", [](MemoryPlatform&) {}, 7, 0,
                      EXIT_STATUS_PORT_FAILED},
        GivenPortCase{"NoUnitAnswers", [](MemoryPlatform& m) { m.attachSilentPort(8); }, 8, 0,
                      EXIT_STATUS_UPDATE_FAILED}),
    [](const ::testing::TestParamInfo<GivenPortCase>& param) {
        return std::string(param.param.name);
    });

}  // namespace
}  // namespace tessaril::test
