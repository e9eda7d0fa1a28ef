// SPDX-License-Identifier: Apache-2.0
// Faults and interruptions end to end: the built tool on a pseudo-terminal
// against TessarilUnitSim, one row per fault. Each row checks how the run ends
// (status, last lines, time taken), that the port is free at once afterwards,
// and prints the time from the fault to the tool's end. Rows last minutes of
// the protocol's own waits and are registered one by one, so that ctest runs
// them side by side.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PortFree.h"
#include "SimProcess.h"
#include "TessarilFwUpgrade.h"
#include "TestIo.h"

namespace tessaril::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Tool { Linux, WindowsUnderWine };

// What the test does to the run while the tool works.
enum class Act {
    None,
    InterruptOnceInTransfer,      // one Ctrl-C while the logic image goes out
    InterruptTwiceInTransfer,     // two: the first only warns, the second stops
    InterruptOnceAfterLastBlock,  // one while the last bytes drain and the reply is awaited
    InterruptInRebootWait,
    SecondInstance,  // a second tool on the same port during the transfer
    CloseOutput,     // the reader of the tool's standard output goes away
};

// What a row asks of the run, and what it expects of it.
enum Flags : unsigned {
    kGivenBaud = 1,    // --baud 115200: no probing
    kImagesTaken = 2,  // the unit must end with both images, whole
    kPortGone = 4,     // the unit took the line away with it: no port to open again
    kInstantLine = 8,  // the unit takes bytes as fast as they come, as behind a port
                       // whose driver buffers a whole image (no --line-rate)
};

struct Row {
    const char* name;
    Tool tool;
    std::vector<std::string> unitOptions;
    unsigned flags;
    Act act;
    int status;
    // The output's end, the port's name written COM<n>; empty when the reader
    // went away before the end.
    std::string tail;
    // What the time to the tool's end counts from: an event of the unit
    // (the start of a line of its events.log) or, when empty, the act.
    const char* fromEvent;
    int runSeconds;    // the whole run, on an idle machine
    int afterSeconds;  // from the fault to the end
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// A bound for what takes `seconds` on an idle machine: the rows run side by
// side on machines that are busy with other work too.
int generous(int seconds) {
    return 2 * seconds + 60;
}

// The tool's output is a file or a pipe, never a terminal: its progress comes
// as plain lines ("  logic     10 %  ..."), one per tenth at most.
const std::string kSuccessTail =
    " s\r\n\r\nChecking firmware version ..............  1.00.10 \r\n"
    "\n\r\n\rThe update was successful, the unit is now operational\r\n\r\n";
const std::string kNotRestartedTail =
    " s\r\n\r\nWARNING: both images were sent and taken, but the unit's start-up text was "
    "not seen. Check that the unit restarted (power, cable) and that its console answers on "
    "COM<n> at 115200 baud.\r\n";
const std::string kFailedTail = "FAILED\r\n\n\rERROR: The update was not successful.\r\n\r\n";
const std::string kTransferWarning =
    "\r\nStopping now would leave the unit with a partial image: the transfer goes on. Press "
    "Ctrl-C again to stop anyway.\r\n";
const std::string kLogicTransfer = "Sending Programmable Logic data ................... ";
const std::string kRebootWait = "Please wait while the unit is rebooting ........... ";
// Progress lines: a piece of the logic image has gone out; all of it; the
// restart wait has begun.
const std::string kLogicUnderWay = "  logic     10 %";
const std::string kLogicAllWritten = "  logic    100 %";
const std::string kAnyLogicLine = "  logic ";
const std::string kRestartUnderWay = "  restart    0 %";
const std::string kHeldByAnother =
    "COM<n> is held by another program: close it, or wait for it to end.\r\n";

// A whole update of a TX unit at 115200 lasts 322 s: 188 s of the protocol's
// waits and 134 s of wire time. The tool waits out the wire time even where
// the line takes bytes at once.
constexpr int kUpdateSeconds = 322;
// From the start to the middle of the logic image, at the line rate.
constexpr int kToMidLogicSeconds = 23 + 62;
// The reboot wait: 46 intervals of 3 s, then reads of 1 s and 11 s.
constexpr int kRebootSeconds = 150;

const std::string kStalledLines =
    "\r\nERROR: COM<n>: the unit stopped taking data for 60 s (check the cable's RTS/CTS "
    "lines).\r\n";
const std::string kInterruptedInTransferTail =
    "FAILED\r\n\r\nStopped by the operator while sending the programmable logic: the update did "
    "not finish. The unit may hold a partial image. Run the update again.\r\n";

// clang-format off
const Row kRows[] = {
    // The unit holds its line closed: the tool's writes block, and after 60 s
    // without progress the step fails instead of waiting for ever. A
    // pseudo-terminal whose reader has stopped still finds room for a few
    // kilobytes once, without waking the writer: the tool sees it only when
    // its 60 s are up, takes it as progress and waits 60 s more.
    {"UnitStopsReadingMidTransfer", Tool::Linux, {"--fault", "stall-mid-transfer"},
     kGivenBaud, Act::None, EXIT_STATUS_UPDATE_FAILED, kStalledLines + kFailedTail,
     "stalled", kToMidLogicSeconds + 120, 120},
    {"LineHangsUpMidTransfer", Tool::Linux, {"--fault", "hang-up-mid-transfer"},
     kGivenBaud | kPortGone, Act::None, EXIT_STATUS_UPDATE_FAILED,
     "\r\nERROR: COM<n> was lost: the adapter was unplugged or the device is gone.\r\n" + kFailedTail,
     "hung up", kToMidLogicSeconds, 2},
    {"WholeUpdateAtTheLineRate", Tool::Linux, {},
     kGivenBaud | kImagesTaken, Act::None, EXIT_STATUS_SUCCESS, kSuccessTail,
     "firmware image taken", kUpdateSeconds, kRebootSeconds},
    // Probing a babbling unit: every reply collection is cut short, so the
    // rates are gone through quickly and the run ends.
    {"FloodWhileProbing", Tool::Linux, {"--fault", "flood"},
     0, Act::None, EXIT_STATUS_UPDATE_FAILED,
     "..................FAILED\r\nERROR: No unit answered on COM<n> at any baud rate.\r\n",
     "flooding", 25, 25},
    {"NoStartupText", Tool::Linux, {"--fault", "no-startup-text"},
     kGivenBaud | kImagesTaken, Act::None, EXIT_STATUS_NOT_RESTARTED, kNotRestartedTail,
     "firmware image taken", kUpdateSeconds, kRebootSeconds},
    // The start-up text comes 5 s after the firmware's SUCCESS, early in the
    // reboot wait and long before its last reads.
    {"StartupTextEarlyInTheWait", Tool::Linux, {"--reboot-silence-ms", "5000"},
     kGivenBaud | kImagesTaken, Act::None, EXIT_STATUS_SUCCESS, kSuccessTail,
     "firmware image taken", kUpdateSeconds, kRebootSeconds},
    {"MalformedStartupText", Tool::Linux, {"--fault", "malformed-startup-text"},
     kGivenBaud | kImagesTaken, Act::None, EXIT_STATUS_NOT_RESTARTED, kNotRestartedTail,
     "firmware image taken", kUpdateSeconds, kRebootSeconds},
    // A boot loader talks at another rate, then a stray "[", before the start-up text.
    {"BootNoiseBeforeStartupText", Tool::Linux, {"--fault", "boot-noise"},
     kGivenBaud | kImagesTaken, Act::None, EXIT_STATUS_SUCCESS, kSuccessTail,
     "firmware image taken", kUpdateSeconds, kRebootSeconds},
    {"CtrlCTwiceDuringTransfer", Tool::Linux, {},
     kGivenBaud, Act::InterruptTwiceInTransfer, EXIT_STATUS_INTERRUPTED,
     kInterruptedInTransferTail, "", 35, 1},
    {"CtrlCOnceDuringTransfer", Tool::Linux, {},
     kGivenBaud | kImagesTaken, Act::InterruptOnceInTransfer, EXIT_STATUS_SUCCESS,
     kSuccessTail, "", kUpdateSeconds, kUpdateSeconds - 30},
    // The tool has written the whole image and waits out its time on the
    // line: a Ctrl-C then is still one during the transfer, and warns at once.
    {"CtrlCOnceWhileTheImageDrains", Tool::Linux, {},
     kGivenBaud | kImagesTaken | kInstantLine, Act::InterruptOnceAfterLastBlock,
     EXIT_STATUS_SUCCESS, kSuccessTail, "", kUpdateSeconds, kUpdateSeconds - 30},
    {"CtrlCDuringRebootWait", Tool::Linux, {},
     kGivenBaud | kImagesTaken, Act::InterruptInRebootWait, EXIT_STATUS_INTERRUPTED,
     "\r\nStopped by the operator while waiting for the unit to restart: the update did not "
     "finish. Run the update again.\r\n",
     "", kUpdateSeconds - kRebootSeconds + 10, 1},
    // The first run holds the port: a second one started during the transfer
    // ends at once, and the first goes on undisturbed.
    {"SecondInstanceOnTheSamePort", Tool::Linux, {},
     kGivenBaud | kImagesTaken, Act::SecondInstance, EXIT_STATUS_SUCCESS, kSuccessTail,
     "", kUpdateSeconds, kUpdateSeconds - 25},
    // Nobody reads the console any more: the update still goes to its end.
    {"StandardOutputClosedMidRun", Tool::Linux, {},
     kGivenBaud | kImagesTaken, Act::CloseOutput, EXIT_STATUS_SUCCESS, "",
     "", kUpdateSeconds, kUpdateSeconds - 20},
    // Each write of the Windows build has its own 60 s: the one under way
    // when the unit stops may end with part of its block taken, and the
    // pseudo-terminal's late room may make one more; 120 to 180 s in all.
    {"WindowsUnitStopsReadingMidTransfer", Tool::WindowsUnderWine, {"--fault", "stall-mid-transfer"},
     kGivenBaud, Act::None, EXIT_STATUS_UPDATE_FAILED, kStalledLines + kFailedTail,
     "stalled", kToMidLogicSeconds + 200, 180},
    {"WindowsCtrlCTwiceDuringTransfer", Tool::WindowsUnderWine, {},
     kGivenBaud, Act::InterruptTwiceInTransfer, EXIT_STATUS_INTERRUPTED,
     kInterruptedInTransferTail, "", 45, 1},
};
// clang-format on

// The port's name depends on the prefix (Wine: COM<n>) or the pseudo-terminal
// the unit got (Linux: the device given, /dev/pts/<n>).
std::string withoutComNumbers(const std::string& text) {
    static const std::regex kPortName("COM[0-9]+|/dev/pts/[0-9]+");
    return std::regex_replace(text, kPortName, "COM<n>");
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The moment of the unit's first event that starts with `what`, on the clock
// both programs read (CLOCK_MONOTONIC); false when it never happened.
bool eventTime(const std::string& events, const std::string& what, Clock::time_point& at) {
    std::istringstream lines(events);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(tab + 1, what.size(), what) == 0) {
            at = Clock::time_point(std::chrono::milliseconds(std::stoull(line.substr(0, tab))));
            return true;
        }
    }
    return false;
}

struct Images {
    std::string fpga;
    std::string firmware;
};

// The flat images the tool sends a TX unit with device code 4.
Images expectedImages() {
    Images images;
    EXPECT_EQ(allocateSharedBuffers(), 1);
    for (const int index : {1, 0}) {
        char* copy = newImageWorkingCopy(index);
        EXPECT_EQ(ValidateFwAndConcatenateData(copy), 1);
        std::free(copy);
        (index == 0 ? images.firmware : images.fpga)
            .assign(reinterpret_cast<const char*>(gDataConcatenated),
                    static_cast<size_t>(gDataConcatenatedLenght));
    }
    releaseSharedBuffers();
    return images;
}

class FaultMatrix : public testing::TestWithParam<Row> {
  protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

    void TearDown() override {
        if (!winePrefix_.empty()) {
            // A server that already ended with the run leaves nothing to stop:
            // wineserver's own status does not matter, only that it was run.
            EXPECT_NE(
                std::system(
                    ("WINEPREFIX='" + winePrefix_ + "' wineserver -k >/dev/null 2>&1").c_str()),
                -1)
                << "no shell to stop the Wine server of " << winePrefix_;
        }
    }

    void startUnit(const Row& row) {
        // At the line rate the unit's clock keeps step with the tool's: on a
        // pseudo-terminal that moves bytes at once, the unit would have an image
        // whole, and answer and restart, while the tool still waits out the
        // image's time on the line.
        std::vector<std::string> options = {"--out-dir", folder_.path()};
        if ((row.flags & kInstantLine) == 0) {
            options.push_back("--line-rate");
        }
        options.insert(options.end(), row.unitOptions.begin(), row.unitOptions.end());
        unit_ = std::make_unique<SimProcess>(options);
        device_ = unit_->waitForPty(10000);
        ASSERT_FALSE(device_.empty()) << "the simulator said: " << unit_->said();
    }

    // The tool's command line for `row`, with the Wine prefix made ready.
    void toolCommand(const Row& row, std::vector<std::string>& argv,
                     std::vector<std::string>& environment) {
        if (row.tool == Tool::Linux) {
            argv = {TESSARIL_TOOL, "--port", device_};
        } else {
#ifdef TESSARIL_WINDOWS_EXE
            // A prefix of the row's own, COM3 linked to the unit's line.
            winePrefix_ = std::string(TESSARIL_WINE_PREFIX) + "-" + row.name;
            ASSERT_EQ(std::system(("'" TESSARIL_SOURCE_DIR "/tests/e2e/wine-com-ports.sh' '" +
                                   winePrefix_ + "' 3 '" + device_ + "'")
                                      .c_str()),
                      0);
            argv = {"/usr/bin/wine", TESSARIL_WINDOWS_EXE, "--port", "3"};
            environment = {"WINEPREFIX=" + winePrefix_, "WINEDEBUG=-all",
                           "WINEDLLOVERRIDES=mountmgr.sys=d"};
#else
            (void)environment;
            GTEST_SKIP() << "no Windows build to run under Wine: configure with "
                            "-DTESSARIL_WINDOWS_EXE=<path to TessarilFwUpgrade.exe>";
#endif
        }
        if ((row.flags & kGivenBaud) != 0) {
            argv.insert(argv.end(), {"--baud", "115200"});
        }
    }

    // What the tool wrote so far: its file, or what came through its pipe.
    std::string output() {
        if (!piped_) {
            return readFile(folder_.file("tool.out"));
        }
        if (tool_ != nullptr && !outputClosed_) {
            pipedText_ += tool_->readOutput(1 << 20, 50);
        }
        return pipedText_;
    }

    // Waits until the output holds `text` and then `more` after it; false
    // when the tool ended first or `seconds` went by.
    bool awaitOutput(const std::string& text, int seconds, const std::string& more = "") {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            const std::string now = output();
            const size_t found = now.find(text);
            if (found != std::string::npos &&
                now.find(more, found + text.size()) != std::string::npos) {
                return true;
            }
            if (tool_->wait(0) >= 0) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A Ctrl-C once the logic image's display shows `shown`; whether the
    // warning it brings came while the operator still looks for it.
    void interruptInTransfer(const std::string& shown, bool& warned) {
        warned = false;
        ASSERT_TRUE(awaitOutput(kLogicTransfer, 120, shown)) << output();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        faultAt_ = Clock::now();
        ASSERT_TRUE(tool_->signal(SIGINT));
        warned = awaitOutput(kTransferWarning, 10);
    }

    // Runs the second tool on the port the first one holds.
    void secondInstance(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment) {
        ASSERT_TRUE(awaitOutput(kLogicTransfer, 120, kLogicUnderWay)) << output();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        faultAt_ = Clock::now();
        ChildProcess second(argv, "", folder_.file("second.out"), environment);
        const int status = second.wait(generous(1) * 1000);
        const double seconds = secondsBetween(faultAt_, Clock::now());
        EXPECT_EQ(status, EXIT_STATUS_PORT_FAILED);
        const std::string said = withoutComNumbers(readFile(folder_.file("second.out")));
        EXPECT_NE(said.find(kHeldByAnother), std::string::npos) << said;
        std::printf("[ timing   ] %s: the second instance ended after %.1f s\n", GetParam().name,
                    seconds);
        RecordProperty("second_instance_ms", static_cast<int>(seconds * 1000));
    }

    // Does the row's act while the tool runs.
    void act(const Row& row, const std::vector<std::string>& argv,
             const std::vector<std::string>& environment) {
        switch (row.act) {
            case Act::None:
                return;
            case Act::InterruptOnceInTransfer:
            case Act::InterruptOnceAfterLastBlock: {
                bool warned = false;
                ASSERT_NO_FATAL_FAILURE(interruptInTransfer(
                    row.act == Act::InterruptOnceInTransfer ? kLogicUnderWay : kLogicAllWritten,
                    warned));
                // The run goes on either way: how it ends is checked too.
                EXPECT_TRUE(warned) << "no warning within 10 s of the Ctrl-C:\n" << output();
                return;
            }
            case Act::InterruptTwiceInTransfer: {
                bool warned = false;
                ASSERT_NO_FATAL_FAILURE(interruptInTransfer(kLogicUnderWay, warned));
                ASSERT_TRUE(warned) << "no warning within 10 s of the Ctrl-C:\n" << output();
                // The transfer goes on after the warning: the display moves again.
                ASSERT_TRUE(awaitOutput(kTransferWarning, 30, kAnyLogicLine)) << output();
                faultAt_ = Clock::now();
                ASSERT_TRUE(tool_->signal(SIGINT));
                return;
            }
            case Act::InterruptInRebootWait:
                ASSERT_TRUE(awaitOutput(kRebootWait, 300, kRestartUnderWay)) << output();
                std::this_thread::sleep_for(std::chrono::seconds(5));
                faultAt_ = Clock::now();
                ASSERT_TRUE(tool_->signal(SIGINT));
                return;
            case Act::SecondInstance:
                secondInstance(argv, environment);
                return;
            case Act::CloseOutput:
                ASSERT_TRUE(awaitOutput("Preparing to Upload Programmable Logic", 120)) << output();
                faultAt_ = Clock::now();
                outputClosed_ = true;
                tool_->closeOutput();
                return;
        }
    }

    TempDir folder_{"matrix"};
    std::unique_ptr<SimProcess> unit_;
    std::string device_;
    std::unique_ptr<ChildProcess> tool_;
    bool piped_ = false;
    bool outputClosed_ = false;
    std::string pipedText_;
    std::string winePrefix_;
    Clock::time_point faultAt_{};
};

TEST_P(FaultMatrix, EndsAsItShouldAndReleasesThePort) {
    const Row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startUnit(row));
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    ASSERT_NO_FATAL_FAILURE(toolCommand(row, argv, environment));
    if (IsSkipped()) {
        return;
    }

    piped_ = row.act == Act::CloseOutput;
    const auto started = Clock::now();
    tool_ = std::make_unique<ChildProcess>(argv, "", piped_ ? "" : folder_.file("tool.out"),
                                           environment);
    ASSERT_TRUE(tool_->started());
    ASSERT_NO_FATAL_FAILURE(act(row, argv, environment));

    const int status = tool_->wait(generous(row.runSeconds) * 1000);
    const auto ended = Clock::now();
    const std::string said = withoutComNumbers(output());
    ASSERT_NE(status, -1) << "still running after " << generous(row.runSeconds) << " s:\n" << said;
    EXPECT_EQ(status, row.status) << said;
    EXPECT_TRUE(endsWith(said, row.tail)) << said;

    const std::string events = readFile(folder_.file("events.log"));
    if (row.fromEvent[0] != '\0') {
        ASSERT_TRUE(eventTime(events, row.fromEvent, faultAt_))
            << "the unit told no \"" << row.fromEvent << "\": " << events;
    }
    const double run = secondsBetween(started, ended);
    const double after = secondsBetween(faultAt_, ended);
    std::printf("[ timing   ] %s: status %d, %.1f s from %s to the end, %.1f s in all\n", row.name,
                status, after, row.fromEvent[0] != '\0' ? row.fromEvent : "the act", run);
    RecordProperty("fault_to_end_ms", static_cast<int>(after * 1000));
    RecordProperty("run_ms", static_cast<int>(run * 1000));
    EXPECT_LE(run, generous(row.runSeconds));
    EXPECT_LE(after, generous(row.afterSeconds));

    if ((row.flags & kImagesTaken) != 0) {
        const Images images = expectedImages();
        EXPECT_TRUE(readFile(folder_.file("fpga.bin")) == images.fpga);
        EXPECT_TRUE(readFile(folder_.file("firmware.bin")) == images.firmware);
    } else {
        EXPECT_EQ(events.find("firmware image taken"), std::string::npos) << events;
    }
    if (row.act == Act::InterruptOnceInTransfer || row.act == Act::InterruptOnceAfterLastBlock ||
        row.act == Act::InterruptTwiceInTransfer) {
        EXPECT_NE(said.find(kTransferWarning), std::string::npos);
    }
    if ((row.flags & kPortGone) == 0) {
        EXPECT_TRUE(portFreeAgain(device_));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& row) { return row.param.name; });

// Several units at once, each on a simulator of its own: how a run over
// several units ends when a supervisor stops it, when it is killed outright,
// and what a second run into the same log folder leaves of the first.
enum class SeveralAct {
    TerminateMidTransfer,   // SIGTERM to the parent while every unit takes its logic image
    KillParentMidTransfer,  // SIGKILL to the parent: its children must not go on unseen
    SecondRunIntoTheSameLogDir,
};

struct SeveralRow {
    const char* name;
    SeveralAct act;
};

void PrintTo(const SeveralRow& row, std::ostream* out) {
    *out << row.name;
}

const SeveralRow kSeveralRows[] = {
    {"SeveralUnitsTerminatedMidTransfer", SeveralAct::TerminateMidTransfer},
    {"SeveralUnitsParentKilledMidTransfer", SeveralAct::KillParentMidTransfer},
    {"SeveralUnitsSecondRunIntoTheSameLogDir", SeveralAct::SecondRunIntoTheSameLogDir},
};

constexpr int kSeveralUnits = 3;

class SeveralUnitsMatrix : public testing::TestWithParam<SeveralRow> {
  protected:
    void startUnits(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string out = folder_.file("unit" + std::to_string(i));
            ASSERT_EQ(std::system(("mkdir -p '" + out + "'").c_str()), 0);
            units_.push_back(std::make_unique<SimProcess>(
                std::vector<std::string>{"--out-dir", out, "--line-rate"}));
            devices_.push_back(units_.back()->waitForPty(10000));
            ASSERT_FALSE(devices_.back().empty()) << units_.back()->said();
        }
    }

    std::vector<std::string> toolArguments(std::vector<std::string> extra) const {
        std::vector<std::string> argv = {TESSARIL_TOOL};
        for (const std::string& device : devices_) {
            argv.insert(argv.end(), {"--port", device});
        }
        argv.insert(argv.end(), {"--log-dir", folder_.file("logs")});
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // Every unit has been asked for its logic image and takes it.
    bool awaitEveryTransfer(int seconds) const {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            int transferring = 0;
            for (size_t i = 0; i < devices_.size(); ++i) {
                const std::string commands =
                    readFile(folder_.file("unit" + std::to_string(i) + "/commands.log"));
                transferring += commands.find("fw -l") != std::string::npos ? 1 : 0;
            }
            if (transferring == static_cast<int>(devices_.size())) {
                std::this_thread::sleep_for(std::chrono::seconds(5));  // well into the image
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Seconds until every unit's port can be had again; -1 when one still
    // could not after `seconds`.
    double secondsUntilPortsFree(Clock::time_point from, int seconds) const {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            bool allFree = true;
            for (const std::string& device : devices_) {
                allFree = allFree && static_cast<bool>(portFreeAgain(device));
            }
            if (allFree) {
                return secondsBetween(from, Clock::now());
            }
            if (Clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    TempDir folder_{"several"};
    std::vector<std::unique_ptr<SimProcess>> units_;
    std::vector<std::string> devices_;
};

TEST_P(SeveralUnitsMatrix, EndsAsItShouldAndKeepsItsRecords) {
    const SeveralRow& row = GetParam();
    if (row.act == SeveralAct::SecondRunIntoTheSameLogDir) {
        // Two short runs (identification only) one after the other.
        ASSERT_NO_FATAL_FAILURE(startUnits(1));
        const std::vector<std::string> argv = toolArguments({"--identify", "--fast"});
        ChildProcess first(argv, "", folder_.file("first.out"));
        ASSERT_EQ(first.wait(generous(30) * 1000), EXIT_STATUS_SUCCESS)
            << readFile(folder_.file("first.out"));
        const std::string firstFolder = readFile(folder_.file("logs/latest/summary.json"));
        ASSERT_FALSE(firstFolder.empty());
        char target[4096] = {};
        const ssize_t length =
            ::readlink(folder_.file("logs/latest").c_str(), target, sizeof target - 1);
        ASSERT_GT(length, 0);
        const std::string firstRun(target, static_cast<size_t>(length));
        ChildProcess second(argv, "", folder_.file("second.out"));
        ASSERT_EQ(second.wait(generous(30) * 1000), EXIT_STATUS_SUCCESS)
            << readFile(folder_.file("second.out"));
        // The first run's records are still there, whole; latest names the second.
        EXPECT_EQ(readFile(folder_.file("logs/" + firstRun + "/summary.json")), firstFolder);
        const ssize_t secondLength =
            ::readlink(folder_.file("logs/latest").c_str(), target, sizeof target - 1);
        ASSERT_GT(secondLength, 0);
        EXPECT_NE(std::string(target, static_cast<size_t>(secondLength)), firstRun);
        EXPECT_FALSE(readFile(folder_.file("logs/latest/summary.json")).empty());
        return;
    }

    ASSERT_NO_FATAL_FAILURE(startUnits(kSeveralUnits));
    ChildProcess tool(toolArguments({"--fast"}), "", folder_.file("tool.out"));
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(awaitEveryTransfer(180)) << readFile(folder_.file("tool.out"));
    const auto actAt = Clock::now();
    if (row.act == SeveralAct::TerminateMidTransfer) {
        ASSERT_TRUE(tool.signal(SIGTERM));
        const int status = tool.wait(generous(2) * 1000);
        const double ended = secondsBetween(actAt, Clock::now());
        const double freed = secondsUntilPortsFree(actAt, generous(2));
        const std::string said = readFile(folder_.file("tool.out"));
        EXPECT_EQ(status, EXIT_STATUS_INTERRUPTED) << said;
        EXPECT_GE(freed, 0.0) << "a port is still held";
        std::printf(
            "[ timing   ] %s: the run ended %.2f s after SIGTERM, every port free "
            "after %.2f s\n",
            row.name, ended, freed);
        // The summary says what happened to each unit.
        const std::string summary = readFile(folder_.file("logs/latest/summary.json"));
        size_t interrupted = 0;
        for (size_t at = summary.find("\"status\": 130"); at != std::string::npos;
             at = summary.find("\"status\": 130", at + 1)) {
            ++interrupted;
        }
        EXPECT_GE(interrupted, static_cast<size_t>(kSeveralUnits)) << summary;
    } else {
        ASSERT_TRUE(tool.signal(SIGKILL));
        tool.wait(generous(2) * 1000);
        // Each child dies with its parent and lets its port go.
        const double freed = secondsUntilPortsFree(actAt, generous(2));
        EXPECT_GE(freed, 0.0) << "a unit's child still holds its port";
        std::printf("[ timing   ] %s: every port free %.2f s after the parent was killed\n",
                    row.name, freed);
    }
    // Nothing past the logic image was taken: no unit was left updating.
    for (size_t i = 0; i < devices_.size(); ++i) {
        const std::string events =
            readFile(folder_.file("unit" + std::to_string(i) + "/events.log"));
        EXPECT_EQ(events.find("firmware image taken"), std::string::npos) << events;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SeveralUnitsMatrix, testing::ValuesIn(kSeveralRows),
                         [](const testing::TestParamInfo<SeveralRow>& row) {
                             return row.param.name;
                         });

}  // namespace
}  // namespace tessaril::test
