// SPDX-License-Identifier: Apache-2.0
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ToolTest.h"
#include "cli/CommandLine.h"
#include "firmware/BinImage.h"

namespace tessaril::test {
namespace {

// Runs whole command lines through runArguments on the fixture's simulated machine and judges them
// from outside, by exit status, console text and what reached the serial ports or the unit.
// Refused lines come first, then the options that only print, then one real update. The console
// gathers text across runs, so a test that makes several runs clears it between them. The image
// listing is checked against figures worked out again with the firmware code itself.
class CommandLine : public ToolTest {
  protected:
    // The list holds the arguments alone, without the program name that a child's argv starts
    // with.
    static int run(std::vector<std::string> arguments) {
        return runArguments(std::move(arguments));
    }
};

// A usage error is its line and the way to the help, on standard error, and
// nothing on standard output: the whole help would scroll the line away.
TEST_F(CommandLine, UsageErrors) {
    struct Case {
        std::vector<std::string> arguments;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, "--bogus is no option of the tool"},
        {{"--prot", "COM1"}, "--prot is no option of the tool; did you mean --port?"},
        {{"--port=3", "--retires", "2"},
         "--retires is no option of the tool; did you mean --retries?"},
        {{"--log_dir", "logs"}, "--log_dir is no option of the tool; did you mean --log-dir?"},
        {{"-v"}, "-v is no option of the tool; did you mean -V?"},
        // Far from every option: no guess.
        {{"--verbose"}, "--verbose is no option of the tool"},
        {{"---"}, "--- is no option of the tool\n"},
        {{"--=3"}, "-- is no option of the tool\n"},
        {{"--port"}, "--port needs a value: PORT\n"},
        {{"--port", "3", "--jobs"}, "--jobs needs a value: N\n"},
        {{"--baud", "9600"}, "--baud requires --port"},
        {{"--port", "3", "--baud", "0"}, ""},
        {{"--images", "--version"}, "give exactly one of"},
        {{"extra"}, "\"extra\" belongs to no option"},
        {{"--port", "3", "4"}, "\"4\" belongs to no option"},
        {{"--port", "3", "--all-ports"}, ""},
        {{"--all-ports", "--baud", "9600"}, ""},
        {{"--port", "3", "--port", "4", "--trace", "t.trace"}, "--trace goes with one --port"},
        {{"--jobs", "2"}, ""},
        {{"--port", "3", "--jobs", "0"}, ""},
        {{"--images", "--fast"}, ""},
        {{"--port", "3", "--watch"}, "--watch needs --log-dir DIR"},
        {{"--watch", "--log-dir", "logs"}, ""},
        {{"--port", "3", "--watch", "--log-dir", "logs", "--identify"},
         "--watch updates units; not with --identify"},
        {{"--port", "3", "--watch", "--log-dir", "logs", "--probe-only"},
         "--probe-only is a station's prober's own, started by the station; not with --watch"},
        {{"--port", "3", "--watch", "--log-dir", "logs", "--wait-port", "5"},
         "--wait-port goes with a run that ends; --watch waits for its ports by itself"},
        {{"--port", "3", "--station", "line-3"}, ""},
        // The board shows a station, at an address given as an address.
        {{"--port", "3", "--board", "8080"}, "--board goes with --watch"},
        {{"--port", "3", "--watch", "--log-dir", "logs", "--board", "board.local:8080"},
         "--board: not an IP address: board.local (names are not looked up)"},
        {{"--port", "3", "--watch", "--log-dir", "logs", "--board", "127.0.0.1:0"}, "--board"},
        // An empty value is a slip, never a made-up 0 or a nameless folder.
        {{"--port", "3", "--retries", ""}, "--retries: the value is empty"},
        {{"--port", "3", "--jobs", ""}, "--jobs: the value is empty"},
        {{"--port", "3", "--wait-port", ""}, "--wait-port: the value is empty"},
        {{"--port", "3", "--log-dir", ""}, "--log-dir: the value is empty"},
        {{"--port", ""}, "--port: the value is empty"},
        // Who and what for: one line of printable UTF-8, as a record and a
        // board show it, and no essay.
        {{"--port", "3", "--operator", ""}, "--operator: the value is empty"},
        {{"--port", "3", "--operator", "Ana\tBob"},
         "--operator takes text without control characters (a tab, a line break, an escape)\n"},
        {{"--port", "3", "--work-order", "WO\x1b[2J"}, "--work-order takes text without control"},
        {{"--port", "3", "--lot",
          "L\xc2\x9b"
          "7"},
         "--lot takes text without control"},
        {{"--port", "3", "--lot", "L\xff"}, "--lot takes UTF-8 text: a byte of it is not UTF-8"},
        {{"--port", "3", "--work-order", std::string(201, 'W')},
         "--work-order takes at most 200 bytes"},
        {{"--list-ports", "--operator", "Ana"},
         "--operator and --lot go with --port or --all-ports"},
        // A value pasted by mistake is not echoed back whole.
        {{"--port", std::string(5000, 'A')},
         "--port " + std::string(80, 'A') + "... not a COM number nor a serial device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back().substr(0, 20));
        machine.clearConsole();
        EXPECT_EQ(run(c.arguments), EXIT_STATUS_USAGE);
        const std::string error = machine.consoleError();
        EXPECT_EQ(machine.console(), "");
        EXPECT_EQ(error.rfind("TessarilFwUpgrade: " + c.problem, 0), 0U) << error;
        const size_t lineEnd = error.find('\n');
        ASSERT_NE(lineEnd, std::string::npos) << error;
        EXPECT_EQ(error.substr(lineEnd), "\nTry --help.\n") << error;
        EXPECT_LE(lineEnd, 200U) << error;
        EXPECT_EQ(machine.totalSerialCalls(), 0);
    }
}

// A rate that is no positive number is refused in plain words, not with the
// range of a floating-point type.
TEST_F(CommandLine, BaudThatIsNoRateIsRefusedPlainly) {
    for (const char* rate : {"0", "-9600", "fast", "99999999999"}) {
        SCOPED_TRACE(rate);
        machine.clearConsole();
        EXPECT_EQ(run({"--port", "3", "--baud", rate}), EXIT_STATUS_USAGE);
        EXPECT_EQ(machine.consoleError().rfind(std::string("TessarilFwUpgrade: --baud: ") + rate +
                                                   " is not a baud rate; give a positive number "
                                                   "such as 115200 or 9600\n",
                                               0),
                  0U)
            << machine.consoleError().substr(0, 120);
    }
}

TEST_F(CommandLine, InformationOptions) {
    EXPECT_EQ(run({"--version"}), EXIT_STATUS_SUCCESS);
    EXPECT_NE(machine.console().find("Firmware version uploaded: 1.0.10\n"), std::string::npos);
    machine.clearConsole();
    EXPECT_EQ(run({"--help"}), EXIT_STATUS_SUCCESS);
    EXPECT_NE(machine.console().find("--list-ports"), std::string::npos);
    EXPECT_NE(machine.console().find(
                  "  3    both images were sent and acknowledged, but the unit's start-up was "
                  "not\n       seen\n  4    (--port) the unit restarted, but reports another "
                  "firmware version than\n       the one uploaded, or none that can be read\n"
                  "  5    (several units) at least one unit did not end with 0: the summary "
                  "says\n       which and why; --watch: at least one attempt failed\n"
                  "  6    (--yield) the records could not be read: a log folder's journal or the\n"
                  "       database (its words on standard error); no report is made\n  130  "
                  "interrupted by the operator (Ctrl-C) or a supervisor (SIGTERM); several\n"
                  "       units: a unit was cut short by it; --watch: an update was cut short\n"),
              std::string::npos);
    machine.clearConsole();
    machine.holdPort(2);
    machine.attachSilentPort(1);
    EXPECT_EQ(run({"--list-ports"}), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(machine.console(),
              "COM1   mem:COM1                 free\n"
              "COM2   mem:COM2                 in use: held by another process\n");
}

// --help reads on an 80-column terminal: no line runs past it, a description
// continues under its own column, and CLI11's "Needs:"/"Excludes:" notes do
// not sit between an option and its description. The options a several-unit
// run gives its children stay out of it.
TEST_F(CommandLine, HelpFitsEightyColumns) {
    ASSERT_EQ(run({"--help"}), EXIT_STATUS_SUCCESS);
    const std::string help = machine.console();
    std::istringstream lines(help);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_LE(line.size(), 80U) << line;
        EXPECT_EQ(line.find("Needs:"), std::string::npos) << line;
        EXPECT_EQ(line.find("Excludes:"), std::string::npos) << line;
    }
    EXPECT_GT(count, 40) << help;
    EXPECT_NE(help.find("\n  --fast                With --port or --all-ports: end every wait as "
                        "soon as\n                        the unit's answer is complete"),
              std::string::npos)
        << help;
    for (const char* hidden : {"--probe-only", "--probe-every", "--parent"}) {
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    }
}

TEST_F(CommandLine, ImagesListsEveryEmbeddedImage) {
    EXPECT_EQ(run({"--images"}), EXIT_STATUS_SUCCESS);
    std::istringstream listing(machine.console());
    ASSERT_EQ(allocateSharedBuffers(), 1);
    for (int index = 0; index < AUTOGEN_FILES_COUNT; ++index) {
        int printedIndex = -1;
        std::string name;
        long textLength = 0;
        long flatLength = 0;
        unsigned long checksum = 0;
        // A row that is missing or has a column that is no number puts the stream in a failed
        // state, which the assertion below turns into a stop at that index.
        listing >> printedIndex >> name >> textLength >> flatLength >> checksum;
        ASSERT_TRUE(listing) << index;
        EXPECT_EQ(printedIndex, index);
        EXPECT_EQ(name, AUTOGEN_FILES[index].filePath);
        // The text length is the file's size; the flat figures are those the upload sends.
        std::ifstream file(std::string(TESSARIL_FIRMWARE_DIR) + "/" + name,
                           std::ios::binary | std::ios::ate);
        // The file is opened at its end, so tellg is its size; binary mode keeps line endings from
        // being translated.
        EXPECT_EQ(textLength, static_cast<long>(file.tellg()));
        // Validation leaves its result in gDataConcatenated and its length, so each image is
        // compared before the next one is validated.
        char* copy = newImageWorkingCopy(index);
        ASSERT_EQ(ValidateFwAndConcatenateData(copy), 1);
        std::free(copy);
        EXPECT_EQ(flatLength, gDataConcatenatedLenght);
        EXPECT_EQ(checksum, flatImageCheckSum(gDataConcatenated, gDataConcatenatedLenght));
    }
    // One more word after the last image means the listing has rows or columns too many.
    std::string rest;
    EXPECT_FALSE(listing >> rest) << rest;
}

TEST_F(CommandLine, PortOptionRunsTheUpdate) {
    const sim::UnitSim& unit = addUnit(3, 2400);
    EXPECT_EQ(run({"--port", "3"}), EXIT_STATUS_SUCCESS);
    // The run must have released the shared buffer by the time it returns.
    EXPECT_EQ(gDataBuffer, nullptr);
    EXPECT_FALSE(unit.firmwareImage().empty());
    // A --port run must finish without waiting for a key, so that a script can call it.
    EXPECT_EQ(machine.keyWaits(), 0);
}

// A trace the system will not take (a full disk, a folder gone) is no slip
// on the command line: the run fails with that cause, and a station that
// gave it goes on, where a usage error would end it. A path that can be no
// trace stays a usage error.
TEST_F(CommandLine, TraceTheSystemRefusesFailsTheRunWithItsCause) {
    addUnit(3, 2400);
    EXPECT_EQ(run({"--port", "3", "--json", "--trace", "/no/such/folder/unit.trace"}),
              EXIT_STATUS_UPDATE_FAILED);
    const std::string events = machine.console();
    EXPECT_NE(events.find(R"("status":1,"message":"the trace /no/such/folder/unit.trace cannot )"
                          R"(be written: No such file or directory","cause":"other",)"
                          R"("step":"opening the trace")"),
              std::string::npos)
        << events;
    EXPECT_EQ(machine.totalSerialCalls(), 0);
    machine.clearConsole();
    EXPECT_EQ(run({"--port", "3", "--trace", "/"}), EXIT_STATUS_USAGE);
}

}  // namespace
}  // namespace tessaril::test
