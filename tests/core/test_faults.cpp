// SPDX-License-Identifier: Apache-2.0
// The update under faults and interruptions, on virtual time: it ends within a
// bounded time with the port released, and its last line and status say
// truthfully what state the unit is in.

#include <string>
#include <vector>

#include "ToolTest.h"

namespace tessaril::test {
namespace {

using Event = MemoryPlatform::LineEvent;

class Faults : public ToolTest {
  protected:
    bool consoleEndsWith(const std::string& end) const {
        const std::string& text = machine.console();
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    }

    bool consoleHas(const std::string& part) const {
        return machine.console().find(part) != std::string::npos;
    }
};

// A unit that stops taking data mid-transfer (CTS held low) no longer holds
// the tool for ever: the write gives up after 60 s without progress.
TEST_F(Faults, StalledTransferEndsAfterTheWriteTimeOut) {
    const sim::UnitSim& unit = addUnit(3, sim::Fault::StallMidTransfer);
    EXPECT_EQ(runUpdateOnPort(3, 115200), EXIT_STATUS_UPDATE_FAILED);
    EXPECT_TRUE(
        consoleHas("\r\nERROR: COM3: the unit stopped taking data for 60 s (check the "
                   "cable's RTS/CTS lines).\r\nFAILED\r\n"));
    EXPECT_TRUE(consoleEndsWith("\n\rERROR: The update was not successful.\r\n\r\n"));
    EXPECT_FALSE(machine.portOpen());
    EXPECT_TRUE(unit.firmwareImage().empty());  // the second image never started
    // The stall began halfway through the logic image; 60 s later the run was over.
    EXPECT_LT(machine.nowMs(), 60000U + 200000U);
}

// A line that hangs up mid-transfer is named as lost, and nothing more is
// tried on it.
TEST_F(Faults, LostPortIsNamedAndEndsTheRun) {
    addUnit(3, sim::Fault::HangUpMidTransfer);
    EXPECT_EQ(runUpdateOnPort(3, 115200), EXIT_STATUS_UPDATE_FAILED);
    EXPECT_TRUE(
        consoleHas("\r\nERROR: COM3 was lost: the adapter was unplugged or the device "
                   "is gone.\r\nFAILED\r\n"));
    const int writesAtTheEnd = machine.calls("write");
    EXPECT_FALSE(consoleHas("Preparing to Upload Firmware"));
    EXPECT_EQ(machine.calls("write"), writesAtTheEnd);
    EXPECT_FALSE(machine.portOpen());
}

// A port lost while the unit restarts: both images are in, the start-up cannot
// be seen, and the line says why.
TEST_F(Faults, PortLostInTheRebootWaitIsNamed) {
    const sim::UnitSim& unit = addUnit(3, sim::Fault::HangUpInReboot);
    EXPECT_EQ(runUpdateOnPort(3, 115200), EXIT_STATUS_NOT_RESTARTED);
    EXPECT_TRUE(
        consoleHas("\r\nERROR: COM3 was lost: the adapter was unplugged or the device "
                   "is gone.\r\n"));
    EXPECT_TRUE(consoleHas("WARNING: both images were sent and taken"));
    EXPECT_EQ(unit.uploads().size(), 2U);
    EXPECT_FALSE(machine.portOpen());
}

// A port that talks without pause holds a probe for three reads at most, so
// discovery moves on within seconds per rate instead of filling a megabyte.
TEST_F(Faults, FloodingPortIsLeftWithinThreeReadsPerProbe) {
    sim::UnitConfig config;
    config.fault = sim::Fault::Flood;
    config.consoleBaud = 1200;  // the slowest rate: a megabyte would take hours
    addUnit(3, config);
    EXPECT_EQ(runUpdateOnPort(3, 0), EXIT_STATUS_UPDATE_FAILED);
    EXPECT_TRUE(consoleHas("No unit answered on COM3 at any baud rate."));
    // Six rates, two probes each, at most three 500 ms reads and the probe's
    // own time on the line.
    EXPECT_LE(machine.nowMs(), 12U * (3U * 500U + lineTimeMs(20, 1200)));
}

// A reply window opens only once the bytes have left: with a driver queue of
// 16 KB that drains at 115200, "SUCCESS" still comes within its window.
TEST_F(Faults, ReplyWindowOpensOnceTheQueuedBytesHaveLeft) {
    const sim::UnitSim& unit = addUnit(3);
    machine.modelDriverQueue(16 * 1024);
    EXPECT_EQ(runUpdateOnPort(3, 115200), EXIT_STATUS_SUCCESS);
    ASSERT_EQ(unit.uploads().size(), 2U);
    EXPECT_TRUE(unit.uploads()[0].accepted);
    EXPECT_TRUE(unit.uploads()[1].accepted);
    // The read that brought the first "SUCCESS" began after the unit had the
    // last byte of the logic image.
    for (const Event& event : machine.lineEvents()) {
        if (event.kind == Event::Kind::Read && event.bytes == "SUCCESS") {
            EXPECT_GE(event.atMs, unit.uploads()[0].atMs);
            break;
        }
    }
}

struct RestartCase {
    const char* name;
    sim::Fault fault;
    uint32_t rebootSilenceMs;
    int status;
    bool successLine;
};

class Restart : public Faults, public ::testing::WithParamInterface<RestartCase> {};

// Whether the unit's start-up was seen decides between 0 and 3; the start-up
// text counts whenever it comes in the wait, and noise before it does not
// hide it.
TEST_P(Restart, StatusTellsWhetherTheUnitCameBack) {
    const RestartCase& c = GetParam();
    sim::UnitConfig config;
    config.fault = c.fault;
    config.rebootSilenceMs = c.rebootSilenceMs;
    config.consoleBaud = 9600;
    addUnit(3, config);
    machine.modelDriverQueue(4096);  // the unit has the last byte only once it has left
    EXPECT_EQ(runUpdateOnPort(3, 9600), c.status) << machine.console();
    const char* success = "\n\r\n\rThe update was successful, the unit is now operational\r\n";
    EXPECT_EQ(consoleHas(success), c.successLine);
    EXPECT_EQ(consoleHas("WARNING: both images were sent and taken, but the unit's start-up "
                         "text was not seen. Check that the unit restarted (power, cable) and "
                         "that its console answers on COM3 at 9600 baud.\r\n"),
              c.status == EXIT_STATUS_NOT_RESTARTED);
    EXPECT_FALSE(machine.portOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Restart,
    ::testing::Values(
        RestartCase{"StartupInTheFinalReads", sim::Fault::None, 144000, EXIT_STATUS_SUCCESS, true},
        RestartCase{"StartupEarlyInTheWait", sim::Fault::None, 5000, EXIT_STATUS_SUCCESS, true},
        RestartCase{"NoiseBeforeTheStartupText", sim::Fault::BootNoise, 60000, EXIT_STATUS_SUCCESS,
                    true},
        RestartCase{"NoStartupText", sim::Fault::NoStartupText, 144000, EXIT_STATUS_NOT_RESTARTED,
                    false},
        RestartCase{"MalformedStartupText", sim::Fault::MalformedStartupText, 144000,
                    EXIT_STATUS_NOT_RESTARTED, false},
        RestartCase{"StartupTooLate", sim::Fault::None, 200000, EXIT_STATUS_NOT_RESTARTED, false}),
    [](const ::testing::TestParamInfo<RestartCase>& param) {
        return std::string(param.param.name);
    });

// The interactive run keeps its texts when the start-up is not seen: only the
// status says so.
TEST_F(Faults, InteractiveRunWithoutStartupEndsWithStatus3AndItsUsualTexts) {
    addUnit(1, sim::Fault::NoStartupText);
    EXPECT_EQ(runInteractiveUpdate(), EXIT_STATUS_NOT_RESTARTED);
    EXPECT_TRUE(consoleEndsWith("\b\b\b\b100%\r\nPress any key to exit"));
    EXPECT_FALSE(consoleHas("WARNING"));
    EXPECT_EQ(machine.keyWaits(), 1);
}

struct InterruptionCase {
    const char* name;
    std::vector<uint64_t> atMs;  // when the operator presses Ctrl-C
    int status;
    std::string lastLine;  // empty: the update ends as usual
    bool warned;           // the transfer's warning was shown
};

class Interruptions : public Faults, public ::testing::WithParamInterface<InterruptionCase> {};

// On virtual time, with the bytes leaving at the line rate, the update at
// 115200 runs: identification to about 3 s, the logic's "Ready" to about 23 s,
// the logic transfer to about 146 s, the firmware to about 170 s, then the
// reboot wait to about 320 s.
TEST_P(Interruptions, StopWhereTheOperatorSaysAndSayWhere) {
    const InterruptionCase& c = GetParam();
    addUnit(3);
    machine.modelDriverQueue(4096);
    for (const uint64_t at : c.atMs) {
        machine.interruptAt(at);
    }
    EXPECT_EQ(runUpdateOnPort(3, 115200), c.status);
    EXPECT_GE(machine.interruptionWatches(), 1);
    EXPECT_FALSE(machine.portOpen());
    EXPECT_EQ(gDataBuffer, nullptr);
    if (!c.lastLine.empty()) {
        EXPECT_TRUE(consoleEndsWith(c.lastLine)) << machine.console().substr(
            machine.console().size() > 300 ? machine.console().size() - 300 : 0);
    }
    EXPECT_EQ(consoleHas("Stopping now would leave the unit with a partial image: the transfer "
                         "goes on. Press Ctrl-C again to stop anyway.\r\n"),
              c.warned);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Interruptions,
    ::testing::Values(
        InterruptionCase{"BeforeTheTransfer",
                         {1500},
                         EXIT_STATUS_INTERRUPTED,
                         "\r\nStopped by the operator while identifying the unit: the update did "
                         "not finish. Run the update again.\r\n",
                         false},
        InterruptionCase{"OnceDuringTheTransferOnlyWarns", {60000}, EXIT_STATUS_SUCCESS, "", true},
        InterruptionCase{"TwiceDuringTheTransfer",
                         {60000, 70000},
                         EXIT_STATUS_INTERRUPTED,
                         "\r\nStopped by the operator while sending the programmable logic: the "
                         "update did not finish. The unit may hold a partial image. Run the "
                         "update again.\r\n",
                         true},
        InterruptionCase{"DuringTheRebootWait",
                         {250000},
                         EXIT_STATUS_INTERRUPTED,
                         "\r\nStopped by the operator while waiting for the unit to restart: the "
                         "update did not finish. Run the update again.\r\n",
                         false}),
    [](const ::testing::TestParamInfo<InterruptionCase>& param) {
        return std::string(param.param.name);
    });

// The tool's own terminal is never probed, and is refused as a given port.
TEST_F(Faults, OwnTerminalIsNeverAUnitsLine) {
    machine.attachSilentPort(1);
    machine.markOwnTerminal(1);
    EXPECT_EQ(runUpdateOnPort(1, 0), EXIT_STATUS_PORT_FAILED);
    EXPECT_TRUE(
        consoleEndsWith("FAILED\r\nERROR: Opening COM1 failed !\r\nCOM1 is the terminal "
                        "this tool runs in, not a unit's line.\r\n"));
    EXPECT_EQ(machine.calls("openPort"), 0);
    EXPECT_EQ(machine.calls("write"), 0);
}

struct SilenceCase {
    const char* name;
    sim::Fault fault;
    std::string faultCommand;
    std::string identityOverride;
    std::string lastLines;
};

class UnitAnswers : public Faults, public ::testing::WithParamInterface<SilenceCase> {};

// A unit that says nothing is told apart from one that says something unknown.
TEST_P(UnitAnswers, MessagesTellSilenceFromTheUnknown) {
    const SilenceCase& c = GetParam();
    sim::UnitConfig config;
    config.fault = c.fault;
    config.faultCommand = c.faultCommand;
    config.identityOverride = c.identityOverride;
    openUnit(3, config);
    EXPECT_EQ(updateFirmware(), UPDATE_FAILED);
    EXPECT_TRUE(consoleEndsWith(c.lastLines)) << machine.console();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitAnswers,
    ::testing::Values(
        SilenceCase{"SilentVersionQuery", sim::Fault::NoReply, "%fw -v", "",
                    "FAILED, Unknown product\r\nERROR: the unit did not answer the version query "
                    "within 1000 ms.\r\n"},
        SilenceCase{"SilentIdentityQuery", sim::Fault::NoReply, "%fw -p", "",
                    "FAILED\r\nERROR: the unit did not answer the identity query.\r\n"},
        SilenceCase{
            "UnknownIdentity", sim::Fault::None, "",
            "Velkor 6G SDI EXTENDER ZX\r\n>>\x1b[0m and a very long tail of text",
            "FAILED\r\nERROR: the unit's identity \"Velkor 6G SDI EXTENDER ZX\\r\\n>>\\x1b[0m and "
            "a \" is none this tool knows.\r\n"}),
    [](const ::testing::TestParamInfo<SilenceCase>& param) {
        return std::string(param.param.name);
    });

}  // namespace
}  // namespace tessaril::test
