// SPDX-License-Identifier: Apache-2.0
#include <cstring>
#include <string>
#include <vector>

#include "HexText.h"
#include "ToolTest.h"
#include "UnitCommands.h"
#include "UpdateScenario.h"
#include "firmware/BinImage.h"

namespace tessaril::test {
namespace {

using Event = MemoryPlatform::LineEvent;

// The flat image of catalogue entry `index`, assembled on its own.
std::vector<uint8_t> flatImageOf(int index) {
    // Assembly runs on a heap copy that is freed here and leaves its result in the shared buffer,
    // so allocateSharedBuffers must have succeeded before the call.
    char* copy = newImageWorkingCopy(index);
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed assembly is
    // recorded and the function carries on.
    EXPECT_EQ(ValidateFwAndConcatenateData(copy), 1);
    std::free(copy);
    // The bytes are copied out because the next assembly writes to the same global buffer; the
    // vector stays valid after releaseSharedBuffers.
    return {gDataConcatenated, gDataConcatenated + gDataConcatenatedLenght};
}

// One kind of unit and what a complete update of it must show, send and take in time.
struct UpdateCase {
    const char* name;
    int deviceCode;
    sim::Role role;
    // Also sets how many "%fw -p" queries are expected before the upload.
    int revision;
    // Catalogue entry of the programmable logic image this unit must receive; entry 0 is the
    // firmware for every case.
    int imageIndex;
    const char* productLines;
    // Waiting time without the time the bytes spend on the line, which the test adds from the
    // image sizes.
    uint64_t durationMs;
};

class WholeUpdate : public ToolTest, public ::testing::WithParamInterface<UpdateCase> {};

// Interactive run, unit found by discovery on COM1 at 115200.
TEST_P(WholeUpdate, TranscriptBytesRatesAndTimeouts) {
    const UpdateCase& c = GetParam();
    // The reference images are assembled before the run and the buffers released again, so the
    // update starts without them.
    ASSERT_EQ(allocateSharedBuffers(), 1);
    const std::vector<uint8_t> fpga = flatImageOf(c.imageIndex);
    const std::vector<uint8_t> firmware = flatImageOf(0);
    releaseSharedBuffers();

    sim::UnitConfig config;
    config.deviceCode = c.deviceCode;
    config.role = c.role;
    config.revision = c.revision;
    const sim::UnitSim& unit = addUnit(1, config);

    EXPECT_EQ(runInteractiveUpdate(), EXIT_STATUS_SUCCESS);

    // Only the device code, the product lines and the progress displays vary; the block displays
    // are computed from the image sizes, so a new image needs no change here.
    const std::string expected =
        std::string(
            "\n\rYou are about to upload the firmware version 1.0.10"
            "\n\r\n\rDetecting COM port and Baud Rate..................OK\r\n"
            "COM PORT Number : 1\r\nBaud rate       : 115200 \r\n\r\n"
            "Checking firmware version ..............  1.00.09 \r\n"
            "Checking fpga version ..................  A7 1.02  device:") +
        std::to_string(c.deviceCode) + "\r\nChecking product .......... " + c.productLines +
        "Preparing to Upload Programmable Logic ............ OK\r\n"
        "Sending Programmable Logic data ................... " +
        blockDisplay(static_cast<int>(fpga.size())) +
        "OK\r\n"
        "Preparing to Upload Firmware ...................... OK\r\n"
        "Sending data ...................................... " +
        blockDisplay(static_cast<int>(firmware.size())) +
        " OK\n\r\n\rPlease wait while the unit is rebooting ........... " + rebootDisplay() +
        "\b\b\b\b100%\n\r\n\rThe update was successful, the unit is now operational\r\n"
        "\r\nPress any key to exit";
    EXPECT_EQ(machine.console(), expected);
    EXPECT_EQ(machine.keyWaits(), 1);

    // The unit took both flat images whole, announced by their checksum and length.
    EXPECT_TRUE(unit.fpgaImage() == fpga);
    EXPECT_TRUE(unit.firmwareImage() == firmware);
    std::vector<std::string> commands;
    for (const auto& command : unit.commands()) {
        commands.push_back(command.text);
    }
    // Discovery accounts for the first command. The number of identity queries depends on role and
    // revision: a transmitter of revision 2 is asked twice, a receiver of revision 2 four times.
    std::vector<std::string> expectedCommands = {"%help -c version", "%fw -v"};
    const size_t identityQueries = c.role == sim::Role::Transmitter
                                       ? static_cast<size_t>(c.revision)
                                       : static_cast<size_t>(c.revision) + 2;
    expectedCommands.insert(expectedCommands.end(), identityQueries, "%fw -p");
    expectedCommands.push_back(uploadCommand("%fw -l ", fpga));
    expectedCommands.push_back(uploadCommand("%fw -h ", firmware));
    EXPECT_EQ(commands, expectedCommands);
    // Every byte on the line, in order: the commands framed, the images after theirs.
    std::string written;
    for (const Event& write : writes()) {
        written += write.bytes;
    }
    // The unit reports a command with one '%', while the line carries two more in front and "\n\r"
    // behind. The last but one command announces the logic image, so its bytes follow there; the
    // firmware follows the last command.
    std::string framed;
    for (size_t i = 0; i < expectedCommands.size(); ++i) {
        framed += "%%" + expectedCommands[i] + "\n\r";
        if (i == expectedCommands.size() - 2) {
            framed.append(fpga.begin(), fpga.end());
        }
    }
    framed.append(firmware.begin(), firmware.end());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole images. The same stream is
    // checked twice, as the port wrote it and as the unit received it.
    EXPECT_TRUE(written == framed);
    EXPECT_TRUE(std::string(unit.receivedBytes().begin(), unit.receivedBytes().end()) == framed);
    // The protocol's own waits, and each reply window opened only once the bytes
    // that ask for it have had their time on the line.
    const uint64_t lineTime = lineTimeMs(fpga.size(), 115200) +
                              lineTimeMs(firmware.size(), 115200) + lineTimeMs(writes("%%%"));
    // The comparison is exact, so one extra or missing wait anywhere in the run fails here.
    EXPECT_EQ(machine.nowMs(), c.durationMs + lineTime);
    EXPECT_FALSE(machine.portOpen());
}

// The four durations fit 186000 ms plus 2000 ms for each identity query: 1 query gives 188000, 3
// give 192000, 2 give 190000 and 4 give 194000. A change to the query count therefore changes
// durationMs too.
INSTANTIATE_TEST_SUITE_P(
    FourImages, WholeUpdate,
    ::testing::Values(
        UpdateCase{"Xc7a100Transmitter", 4, sim::Role::Transmitter, 1, 1,
                   "ENG. SAMPLE detected\r\nTX OK\r\nVelkor 6G SDI EXTENDER TX\r\n>>\r\n", 188000},
        UpdateCase{"Xc7a100Receiver", 4, sim::Role::Receiver, 1, 2,
                   "ENG. SAMPLE detected\r\nRX OK\r\nVelkor 6G SDI EXTENDER RX\r\n>>\r\n", 192000},
        UpdateCase{"Xc7a35Transmitter", 1, sim::Role::Transmitter, 2, 3,
                   "TX OK\r\nVelkor 6G SDI EXTENDER TX\r\n>>\r\n", 190000},
        UpdateCase{"Xc7a35Receiver", 1, sim::Role::Receiver, 2, 4,
                   "RX OK\r\nVelkor 6G SDI EXTENDER RX\r\n>>\r\n", 194000}),
    [](const ::testing::TestParamInfo<UpdateCase>& param) {
        // GoogleTest accepts only letters, digits and underscores in this suffix, and the names
        // must differ within the suite.
        return std::string(param.param.name);
    });

// The unit on COM3, its port open as discovery leaves it.
class UpdateSteps : public ToolTest {};

TEST_F(UpdateSteps, RatesAndTimeoutsAtEachStep) {
    openUnit(3, 9600);
    ASSERT_EQ(updateFirmware(), 1);

    // The rate and read time-out in force for each command and its reply.
    struct Step {
        // Six characters from the third on: "%%%fw -v" gives "%fw -v", without checksum or length.
        std::string command;
        uint32_t baud;
        uint32_t replyTimeoutMs;
    };
    std::vector<Step> steps;
    const auto& events = machine.lineEvents();
    for (size_t i = 0; i < events.size(); ++i) {
        // rfind with position 0 is a starts-with test; it passes over the reads and the image
        // data.
        if (events[i].kind != Event::Kind::Write || events[i].bytes.rfind("%%%", 0) != 0) {
            continue;
        }
        // The event right after a command's write is taken as the read of its reply; 0 stands for
        // a command with no event after it.
        const uint32_t timeout = i + 1 < events.size() ? events[i + 1].timeoutMs : 0;
        steps.push_back({events[i].bytes.substr(2, 6), events[i].baud, timeout});
    }
    ASSERT_EQ(steps.size(), 4U);
    EXPECT_EQ(steps[0].command, "%fw -v");
    EXPECT_EQ(steps[0].baud, 9600U);
    EXPECT_EQ(steps[0].replyTimeoutMs, 1000U);
    EXPECT_EQ(steps[1].command, "%fw -p");
    EXPECT_EQ(steps[1].baud, 9600U);
    EXPECT_EQ(steps[1].replyTimeoutMs, 1000U);
    EXPECT_EQ(steps[2].command, "%fw -l");
    EXPECT_EQ(steps[2].baud, 9600U);  // the first upload command at the rate found
    EXPECT_EQ(steps[2].replyTimeoutMs, 10000U);
    EXPECT_EQ(steps[3].command, "%fw -h");
    EXPECT_EQ(steps[3].baud, 115200U);  // already at the upload rate
    EXPECT_EQ(steps[3].replyTimeoutMs, 5000U);
    // Both images at 115200 and their SUCCESS under 1000 ms; the start-up text at 9600.
    for (const Event& write : writes()) {
        if (write.bytes.rfind("%%%", 0) != 0) {
            EXPECT_EQ(write.baud, 115200U);
        }
    }
    // The reboot wait listens all along at 9600: 46 reads of 3 s, then one of
    // 1000 ms and one of 11,000 ms; the start-up text comes in one of them.
    ASSERT_GE(events.size(), 48U);
    // 46 + 1 + 1 reads make the last 48 events, 150 s in all (46 × 3 + 1 + 11). The size check
    // above keeps this iterator inside the list.
    const auto waitStart = events.end() - 48;
    std::string heard;
    for (auto event = waitStart; event != events.end(); ++event) {
        EXPECT_EQ(event->kind, Event::Kind::Read);
        EXPECT_EQ(event->baud, 9600U);
        const auto index = event - waitStart;
        EXPECT_EQ(event->timeoutMs, index < 46 ? 3000U : index == 46 ? 1000U : 11000U);
        // Joining the reads makes the check independent of which one brings the text.
        heard += event->bytes;
    }
    EXPECT_EQ(heard.front(), '[');
    EXPECT_EQ(heard.substr(heard.size() - 2), ">>");
    // The image texts went with their assembly: the run holds no 4 MB text
    // beside the flat image it became.
    EXPECT_EQ(gHexFPGA_Code, nullptr);
    EXPECT_EQ(gHexFirmware, nullptr);
}

TEST_F(UpdateSteps, RebootDisplayErasesEachValueWithFourBackspaces) {
    openUnit(3);
    ASSERT_EQ(updateFirmware(), 1);
    // Each value is padded to three digits plus '%', hence four backspaces. The values fit i × 100
    // / 46 cut to a whole number, one step for each 3 s read: i = 5 gives 10, i = 6 gives 13, i =
    // 45 gives 97.
    EXPECT_NE(machine.console().find("  0%\b\b\b\b  2%\b\b\b\b  4%\b\b\b\b  6%\b\b\b\b  8%\b\b\b\b"
                                     " 10%\b\b\b\b 13%\b\b\b\b"),
              std::string::npos);
    // The second 100% is the closing one, which no backspaces follow.
    EXPECT_NE(
        machine.console().find(" 97%\b\b\b\b100%\b\b\b\b100%\n\r\n\rThe update was successful"),
        std::string::npos);
}

struct FailureCase {
    const char* name;
    sim::Fault fault;
    // Start of the command the fault applies to; empty for faults not tied to one.
    std::string faultCommand;
    // 0 when the upload itself fails, UPDATE_NOT_RESTARTED when both images went through but the
    // start-up text did not come as expected.
    int result;
    std::string consoleEnd;
};

class UpdateFailures : public UpdateSteps, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailures, EndAsTheUnitDictates) {
    const FailureCase& c = GetParam();
    sim::UnitConfig config;
    config.fault = c.fault;
    config.faultCommand = c.faultCommand;
    openUnit(3, config);
    EXPECT_EQ(updateFirmware(), c.result);
    const std::string& console = machine.console();
    // Without this check a console shorter than the expected end would make the unsigned
    // subtraction below wrap around.
    ASSERT_GE(console.size(), c.consoleEnd.size());
    EXPECT_EQ(console.substr(console.size() - c.consoleEnd.size()), c.consoleEnd);
}

// The ready reply must match exactly, so an added line end counts as not ready. In the last two
// cases the console stops at 100% with no success line, and the result code alone tells the caller
// what happened.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFailures,
    ::testing::Values(
        FailureCase{
            "ReadyWithLineEndIsNotReady", sim::Fault::ExtraCrLf, "%fw -l", 0,
            "Preparing to Upload Programmable Logic ............ FAILED [Unit not ready]\r\n"},
        FailureCase{
            "FirmwareNotReady", sim::Fault::NoReply, "%fw -h", 0,
            "Preparing to Upload Firmware ...................... FAILED [Unit not ready]\r\n"},
        FailureCase{"NoSuccess", sim::Fault::WrongChecksumJudged, "", 0,
                    "100%\r\nExpected : SUCCESS  received : ERROR: checksum\r\n>>\r\n"
                    "\r\nError: Expected response did  not matched !\r\nFAILED\r\n"},
        FailureCase{"LineHungUpMidTransfer", sim::Fault::HangUpMidTransfer, "", 0, "FAILED\r\n"},
        FailureCase{"StartupTextEndsInOneChevron", sim::Fault::MalformedStartupText, "",
                    UPDATE_NOT_RESTARTED, "\b\b\b\b100%"},
        FailureCase{"NoStartupText", sim::Fault::NoStartupText, "", UPDATE_NOT_RESTARTED,
                    "\b\b\b\b100%"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
        return std::string(param.param.name);
    });

struct RefusalCase {
    const char* name;
    uint32_t refusedRate;  // 0: every rate is taken
    bool refuseTimeouts;
    std::string consoleEnd;
    size_t commandsSent;
    // True when the unit holds both images; false is also met when just one arrived.
    bool imagesSent;
};

class RefusedSettings : public UpdateSteps, public ::testing::WithParamInterface<RefusalCase> {};

// A port that refuses a rate or a time-out the update needs ends that step
// there and then, with a line that names the setting; nothing is sent under
// settings the unit does not expect.
TEST_P(RefusedSettings, EndTheStepWithALineNamingTheSetting) {
    const RefusalCase& c = GetParam();
    const sim::UnitSim& unit = openUnit(3, 9600);
    // The refusal is set after the port is open at 9600, so refusing 9600 takes effect only when
    // the update returns to that rate.
    if (c.refusedRate != 0) {
        machine.refuseBaudRate(c.refusedRate);
    }
    if (c.refuseTimeouts) {
        machine.failTimeoutSetting();
    }
    EXPECT_EQ(updateFirmware(), 0);
    const std::string& console = machine.console();
    ASSERT_GE(console.size(), c.consoleEnd.size());
    EXPECT_EQ(console.substr(console.size() - c.consoleEnd.size()), c.consoleEnd);
    EXPECT_EQ(writes("%%%").size(), c.commandsSent);
    EXPECT_EQ(!unit.fpgaImage().empty() && !unit.firmwareImage().empty(), c.imagesSent);
}

// The command counts show where each run stops. A refused time-out stops it before the first
// command; a refused 115200 after "%fw -v", "%fw -p" and "%fw -l" have gone out at 9600; a refused
// 9600 after all four commands and both images, when the reboot wait needs the old rate, and the
// result is still 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSettings,
    ::testing::Values(
        RefusalCase{"ReadTimeOut", 0, true,
                    "\r\nERROR: COM3 does not accept the read time-out 1000 ms.\r\n", 0, false},
        RefusalCase{"UploadRate", 115200, false,
                    "Sending Programmable Logic data ................... "
                    "\r\nERROR: COM3 does not accept the baud rate 115200.\r\nFAILED\r\n",
                    3, false},
        RefusalCase{"ConsoleRateAfterTheUpload", 9600, false,
                    "100%\r\nERROR: COM3 does not accept the baud rate 9600.\r\n", 4, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(UpdateSteps, DamagedImageIsNotSent) {
    const sim::UnitSim& unit = openUnit(3);
    std::free(gHexFirmware);
    // The end record's bytes sum to 1, so its checksum should be FF; FE makes the record invalid.
    // The text must be a heap copy because the global is released with free.
    gHexFirmware = workingCopy(hexText({dataRecord(0, {1, 2, 3}), ":00000001FE"}));
    EXPECT_EQ(updateFirmware(), 0);
    EXPECT_NE(machine.console().find("\r\n intel_hex_line_is_valid \r\n:00000001FE\r\n"
                                     "\r\nERROR: uC Firmware data is not valid !\r\n"),
              std::string::npos);
    EXPECT_TRUE(unit.firmwareImage().empty());
    // The firmware is checked only after the logic upload has been announced, so "%fw -l" is the
    // last command and "%fw -h" is never sent.
    EXPECT_EQ(unit.commands().back().text.rfind("%fw -l", 0), 0U);
}

}  // namespace
}  // namespace tessaril::test
