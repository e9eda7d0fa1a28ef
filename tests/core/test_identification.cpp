// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "ToolTest.h"

namespace tessaril::test {
namespace {

// Runs the tool's identification step against a simulated unit and checks the console text, the
// return value and the commands the unit received. Each table row describes one unit on port 1;
// the parameterized test starts a whole update on it and then reads the unit's command log. Rows
// that must be identified go on to the upload, while the others must stop after the queries. A
// second test leaves the update out and asks for the image index directly, over pairs of device
// code and role.
struct IdentityCase {
    const char* name;
    std::string model;
    std::string fpgaVersion;
    int deviceCode;
    sim::Role role;
    int revision;
    std::string identityOverride;
    std::string expectedConsole;  // up to the upload, or the whole text on failure
    // Expected number of "%fw -p" commands. It is 0 when the run ends at the version reply or the
    // device code, before any identity is asked for.
    size_t identityQueries;
    bool identified;
};

class Identification : public ToolTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identification, ReadsVersionsAndIdentity) {
    const IdentityCase& c = GetParam();
    sim::UnitConfig config;
    config.model = c.model;
    config.fpgaVersion = c.fpgaVersion;
    config.deviceCode = c.deviceCode;
    config.role = c.role;
    config.revision = c.revision;
    config.identityOverride = c.identityOverride;
    // The configuration is complete before the unit is opened. The reference is read again after
    // the update, to see what the unit was sent.
    const sim::UnitSim& unit = openUnit(1, config);

    const int result = updateFirmware();
    if (c.identified) {
        // Only the start is compared, because upload output follows it. If the console is shorter
        // than expected, substr returns what there is and the comparison fails without throwing.
        EXPECT_EQ(machine.console().substr(0, c.expectedConsole.size()), c.expectedConsole);
        EXPECT_EQ(result, 1);
    } else {
        // The whole text must match here, so anything printed after the error line fails the test.
        EXPECT_EQ(machine.console(), c.expectedConsole);
        EXPECT_EQ(result, 0);
    }
    size_t queries = 0;
    for (const auto& command : unit.commands()) {
        queries += command.text == "%fw -p" ? 1U : 0U;
    }
    EXPECT_EQ(queries, c.identityQueries);
    EXPECT_EQ(unit.commands().front().text, "%fw -v");
    if (!c.identified) {
        // Nothing but the queries reached the unit.
        EXPECT_EQ(unit.commands().size(), 1 + c.identityQueries);
        EXPECT_TRUE(unit.fpgaImage().empty());
    }
}

// Shared by rows with model A7, version 1.2 and device code 4. The minor number is printed with at
// least two digits, so 1.2 shows as 1.02.
const std::string kVersions =
    "Checking firmware version ..............  1.00.09 \r\n"
    "Checking fpga version ..................  A7 1.02  device:4\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Identification,
    ::testing::Values(
        IdentityCase{"EngineeringSampleTx", "A7", "1.2", 4, sim::Role::Transmitter, 1, "",
                     kVersions + "Checking product .......... ENG. SAMPLE detected\r\n"
                                 "TX OK\r\nVelkor 6G SDI EXTENDER TX\r\n>>\r\n"
                                 "Preparing to Upload Programmable Logic ............ ",
                     1, true},
        IdentityCase{"SecondRevisionReceiver", "A7", "1.2", 1, sim::Role::Receiver, 2, "",
                     "Checking firmware version ..............  1.00.09 \r\n"
                     "Checking fpga version ..................  A7 1.02  device:1\r\n"
                     "Checking product .......... RX OK\r\nVelkor 6G SDI EXTENDER RX\r\n>>\r\n"
                     "Preparing to Upload Programmable Logic ............ ",
                     4, true},
        IdentityCase{"LongModelIsCut", "ABCDEFGHIJKL", "3.14", 1, sim::Role::Transmitter, 2, "",
                     "Checking firmware version ..............  1.00.09 \r\n"
                     "Checking fpga version ..................  ABCDEFG 3.14  device:1\r\n"
                     "Checking product .......... TX OK\r\nVelkor 6G SDI EXTENDER TX\r\n>>\r\n",
                     2, true},
        IdentityCase{"HugeNumberIsHeldAtTheLimit", "A7", "1.99999999999", 1, sim::Role::Transmitter,
                     1, "",
                     "Checking firmware version ..............  1.00.09 \r\n"
                     "Checking fpga version ..................  A7 1.2147483647  device:1\r\n"
                     "Checking product .......... TX OK\r\n",
                     1, true},
        IdentityCase{
            "SixFieldsOnly", "A7", "1.2x", 4, sim::Role::Transmitter, 1, "",
            "Checking product .......... FAILED, Unknown product\r\n"
            "ERROR: the unit's version reply could not be read: \"1.0.9 A7 1.2x 4  >>\"\r\n",
            0, false},
        IdentityCase{"UnhandledDeviceCode", "A7", "1.2", 2, sim::Role::Transmitter, 1, "",
                     "Checking firmware version ..............  1.00.09 \r\n"
                     "Checking fpga version ..................  A7 1.02  device:2\r\n"
                     "Checking product .......... FAILED, Unknown product\r\n"
                     "ERROR: this tool carries no image for the FPGA device code 2.\r\n",
                     0, false},
        IdentityCase{"NoDeviceAtAll", "A7", "1.2", 0, sim::Role::Receiver, 1, "",
                     "Checking firmware version ..............  1.00.09 \r\n"
                     "Checking fpga version ..................  A7 1.02  device:0\r\n"
                     "Checking product .......... FAILED, Unknown product\r\n"
                     "ERROR: this tool carries no image for the FPGA device code 0.\r\n",
                     0, false},
        IdentityCase{"TrailingSpaceMatchesNone", "A7", "1.2", 4, sim::Role::Transmitter, 1,
                     "Velkor 6G SDI EXTENDER TX\r\n>> ",
                     kVersions +
                         "Checking product .......... ENG. SAMPLE detected\r\nFAILED\r\n"
                         "ERROR: the unit's identity \"Velkor 6G SDI EXTENDER TX\\r\\n>> \" is "
                         "none this tool knows.\r\n",
                     4, false}),
    [](const ::testing::TestParamInfo<IdentityCase>& param) {
        return std::string(param.param.name);
    });

class ImageChoice : public ToolTest {};

// The index names the image, and no image index stands for "none": the
// microcontroller image (index 0) is never the answer.
TEST_F(ImageChoice, IndexOfTheImageOrNone) {
    struct Case {
        int deviceCode;
        sim::Role role;
        std::string identityOverride;
        int expected;
    };
    // Device code 4 leads to images 1 and 2, device code 1 to images 3 and 4, transmitter first in
    // each pair. The last two rows give none for different reasons: an unhandled device code, and
    // an identity that says neither TX nor RX.
    const Case cases[] = {
        {4, sim::Role::Transmitter, "", 1},
        {4, sim::Role::Receiver, "", 2},
        {1, sim::Role::Transmitter, "", 3},
        {1, sim::Role::Receiver, "", 4},
        {2, sim::Role::Transmitter, "", IMAGE_INDEX_NONE},
        {1, sim::Role::Receiver, "Velkor 6G SDI EXTENDER\r\n>>", IMAGE_INDEX_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.deviceCode) +
                     (c.role == sim::Role::Receiver ? " RX " : " TX ") + c.identityOverride);
        // All rows run inside one test and reuse port 1, so the state left by the previous row is
        // cleared before the next unit is opened.
        resetToolState();
        sim::UnitConfig config;
        config.deviceCode = c.deviceCode;
        config.role = c.role;
        config.identityOverride = c.identityOverride;
        openUnit(1, config);
        EXPECT_EQ(identifyUnitImage(), c.expected);
    }
}

}  // namespace
}  // namespace tessaril::test
