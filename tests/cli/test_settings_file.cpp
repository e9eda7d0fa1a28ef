// SPDX-License-Identifier: Apache-2.0
// The settings file (--config FILE, or the one TESSARIL_CONFIG names): read as
// the command line would give its settings, the command line over it; never
// by a unit's process nor an information command; refused, naming the line,
// when it is no TOML or a value is wrong; and refused unread when it is no
// regular file or too large to be one.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestIo.h"
#include "TextRecords.h"
#include "ToolTest.h"

namespace tessaril::test {
namespace {

using Json = nlohmann::json;

// TESSARIL_CONFIG set to `value`, or unset when empty.
void setEnvironment(const std::string& value) {
    // The variable belongs to the process, so a value set by one test would still be there for the
    // next one; the fixture clears it before and after each test for that reason.
    if (value.empty()) {
        unsetenv("TESSARIL_CONFIG");
    } else {
        // The last argument, 1, replaces a value already set. setenv copies the text, so `value`
        // may go out of scope after the call.
        setenv("TESSARIL_CONFIG", value.c_str(), 1);
    }
}

// The fixture gives a test its own folder for settings files and a TESSARIL_CONFIG that is unset
// when the test body starts. A test writes a file with write(), names it by --config or by
// setEnvironment(), runs the tool and reads the outcome from the console or from events().
class SettingsFile : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        // A TESSARIL_CONFIG exported in the shell that started the tests would otherwise feed its
        // own settings into runs that are meant to have none.
        setEnvironment("");
    }
    void TearDown() override {
        // Done here and not at the end of a test body, so that it also happens after an ASSERT_
        // has left the body early.
        setEnvironment("");
        ToolTest::TearDown();
    }

    // Returns the full path, ready for --config or the variable. A second call with the same name
    // replaces the content.
    std::string write(const std::string& name, const std::string& content) const {
        std::string path = folder_.file(name);
        // Binary, so that bytes such as \xcd or \x01 reach the file as the case gives them. The
        // stream is a temporary: it is flushed and closed at the end of this statement, before the
        // tool can open the file.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Standard output only. The "settings from" notice goes to standard error and so does not mix
    // with the JSON lines parsed here; the run must have --json or json = true.
    std::vector<Json> events() const { return jsonLines(machine.console()); }

    // GoogleTest builds a new fixture object for each test, so a station.toml written by one case
    // is not in the folder of the next.
    TempDir folder_{"settings"};
};

// A station's file, as README shows it: watch = true on its first line.
constexpr const char* kStationFile =
    "watch = true\n"
    "station = \"line-3\"\n"
    "port = [\"COM3\"]\n"
    "log-dir = \"logs\"\n"
    "fast = true\n";

// One run of the tool: what stands at the settings path, how the tool is told of it, the other
// arguments, and what must come of it. `name` also becomes the last part of the test's name.
struct SettingsCase {
    const char* name;
    // The file's content, or one of the markers below for what stands at its path.
    std::string content;
    // When false, "--config" and the path come before `arguments`. When true the command line has
    // no --config of the test's making, which lets ConfigGivenEmpty pass an empty one against a
    // variable that is set.
    bool inVariable;  // named by TESSARIL_CONFIG, else by --config FILE first
    // Everything after the --config pair. Empty means that the file alone says what the run is.
    std::vector<std::string> arguments;
    // The exit status runArguments() must return.
    int status;
    // In the console text, either stream; FILE is the file's path as shown.
    std::string said;
    // Never a byte to a port nor a child started: what a usage error ends before.
    bool touchesNothing;
};

// GoogleTest prints a parameter with this operator; without it a failure would show the bytes of
// the struct. It is found by argument-dependent lookup, so it has to stay in the namespace of
// SettingsCase.
std::ostream& operator<<(std::ostream& out, const SettingsCase& c) {
    return out << c.name;
}

// Markers are compared with SettingsCase::content as text. They begin with "@", as no file content
// in the table does, so a case cannot be taken for a marker by accident.
constexpr const char* kMissing = "@missing";
constexpr const char* kFifo = "@fifo";
constexpr const char* kFolder = "@folder";
constexpr const char* kDevZero = "@/dev/zero";
// Stands for a file built when the case runs, so that the table does not carry a megabyte of text.
constexpr const char* kHuge = "@huge";

// Adds GetParam() to the fixture while SettingsFile itself stays free of parameters, so the TEST_F
// tests further down can use it directly.
class SettingsCases : public SettingsFile, public ::testing::WithParamInterface<SettingsCase> {};

// Puts the case's file, folder, FIFO or nothing in place, runs the tool once with it, then checks
// the exit status, one piece of text and, where asked, that no port or child was involved.
TEST_P(SettingsCases, AreReadOrRefusedAsTheySay) {
    const SettingsCase& c = GetParam();
    // The identify and list-ports cases need a unit on COM3. For the refused cases it gives
    // touchesNothing its meaning: there is a port that a run acting on the file could have opened.
    addUnit(3);
    std::string path = folder_.file("station.toml");
    const std::string& content = c.content;
    // For kMissing the path is named to the tool but nothing is created there.
    if (content == kMissing) {
        // nothing there
    } else if (content == kFifo) {
        // Nothing ever writes to this FIFO, so a tool that opened it for plain reading would
        // block. An ASSERT_, because without the FIFO the case would turn into the one for a
        // missing file.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (content == kFolder) {
        std::filesystem::create_directory(path);
    } else if (content == kDevZero) {
        // Reading this device has no end, so it can only be refused by its kind and not by
        // reaching the end of its content.
        path = "/dev/zero";
    } else if (content == kHuge) {
        // Valid TOML, a long comment and then a port, so that size is the one ground for refusing
        // it. The comment's text alone is 1048576 bytes; with "# ", the line break and the 14
        // bytes of the port line the file has 1048593.
        write("station.toml", "# " + std::string(size_t{1024} * 1024, 'x') + "\nport = \"COM3\"\n");
    } else {
        write("station.toml", content);
    }
    std::vector<std::string> arguments;
    // How messages are expected to name the file: the bare path after --config, the path and "
    // (TESSARIL_CONFIG)" when the variable named it.
    std::string shown = path;
    if (c.inVariable) {
        setEnvironment(path);
        shown += " (TESSARIL_CONFIG)";
    } else {
        arguments = {"--config", path};
    }
    // Added after the --config pair, so the case's own options follow the file on the command
    // line.
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // --web-package writes into the current folder.
    const std::filesystem::path before = std::filesystem::current_path();
    // The current folder is the whole process's, and relative paths resolve against it; in the
    // temporary folder, files written by a run stay out of the source tree.
    std::filesystem::current_path(folder_.path());
    const int status = runArguments(arguments);
    // Put back before the checks, so that a failing one cannot leave later tests in this folder.
    std::filesystem::current_path(before);

    EXPECT_EQ(status, c.status);
    // Messages go to one stream or the other depending on the run, for instance on --json. Joined,
    // they let a case state its text without stating the stream.
    const std::string said = machine.console() + machine.consoleError();
    std::string expected = c.said;
    // Only the first FILE is replaced. For MissingInTheVariable, "--config FILE: no such file"
    // becomes "--config <folder>/station.toml (TESSARIL_CONFIG): no such file". A text without
    // FILE is looked for as it stands.
    if (const size_t at = expected.find("FILE"); at != std::string::npos) {
        expected.replace(at, 4, shown);
    }
    // A part of the output is enough, as other lines may stand around it. The failure message
    // shows at most 1000 characters of what was said.
    EXPECT_NE(said.find(expected), std::string::npos) << expected << "\n---\n"
                                                      << said.substr(0, 1000);
    // A value is quoted, never echoed whole.
    EXPECT_EQ(said.find(std::string(81, 'A')), std::string::npos);
    // False makes no claim either way: it is for runs that may reach a port, such as --identify or
    // --list-ports, not a demand that they do.
    if (c.touchesNothing) {
        EXPECT_EQ(machine.totalSerialCalls(), 0);
        EXPECT_TRUE(machine.startedProcesses().empty());
    }
}

// The arguments of a unit's process, which --parent marks. The same list succeeds with a station
// file or broken TOML in the variable, and is a usage error as soon as --config stands before it.
const std::vector<std::string> kIdentifyChild = {"--port",   "3",    "--json",
                                                 "--parent", "4242", "--identify"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsCases,
    ::testing::Values(
        // A station's file in the variable: a unit's process reads none of it,
        // and neither does an information command.
        SettingsCase{"ChildIgnoresTheVariable", kStationFile, true, kIdentifyChild,
                     EXIT_STATUS_SUCCESS, "\"event\":\"unit\"", false},
        SettingsCase{"ChildIgnoresAGarbledVariable", "port = [\"COM3\"", true, kIdentifyChild,
                     EXIT_STATUS_SUCCESS, "\"event\":\"unit\"", false},
        SettingsCase{"ChildTakesNoConfig", kStationFile, false, kIdentifyChild, EXIT_STATUS_USAGE,
                     "--parent: a unit's process takes its whole run from its arguments", true},
        SettingsCase{"VersionIgnoresTheVariable",
                     kStationFile,
                     true,
                     {"--version"},
                     EXIT_STATUS_SUCCESS,
                     "Firmware version uploaded: 1.0.10\n",
                     true},
        SettingsCase{"ShortVersionIgnoresTheVariable",
                     kStationFile,
                     true,
                     {"-V"},
                     EXIT_STATUS_SUCCESS,
                     "Firmware version uploaded: 1.0.10\n",
                     true},
        SettingsCase{"HelpIgnoresTheVariable",
                     "port = [",
                     true,
                     {"--help"},
                     EXIT_STATUS_SUCCESS,
                     "The commonest uses:",
                     true},
        SettingsCase{"ListPortsIgnoresTheVariable",
                     "json = true\nport = \"COM3\"\n",
                     true,
                     {"--list-ports"},
                     EXIT_STATUS_SUCCESS,
                     "COM3   mem:COM3",
                     false},
        SettingsCase{"ImagesIgnoreTheVariable",
                     kStationFile,
                     true,
                     {"--images"},
                     EXIT_STATUS_SUCCESS,
                     "M604218",
                     true},
        SettingsCase{"WebPackageIgnoresTheVariable",
                     kStationFile,
                     true,
                     {"--web-package"},
                     EXIT_STATUS_SUCCESS,
                     "Firmware data is valid",
                     true},
        SettingsCase{"AnInformationCommandTakesNoConfig",
                     kStationFile,
                     false,
                     {"--version"},
                     EXIT_STATUS_USAGE,
                     "--config: the information commands",
                     true},
        // The variable's station file with a run it cannot be: the file and
        // line of the setting that makes it so.
        SettingsCase{"IdentifyAgainstAStationFile",
                     kStationFile,
                     true,
                     {"--identify"},
                     EXIT_STATUS_USAGE,
                     "--watch updates units; not with --identify (--watch from FILE, line 1)",
                     true},
        SettingsCase{"AStationFileSaysItIsRead",
                     kStationFile,
                     true,
                     {"--identify"},
                     EXIT_STATUS_USAGE,
                     "TessarilFwUpgrade: settings from FILE\n",
                     true},
        // The command line wins over the file's choice of units too: a
        // --port given is the run's units, whatever the file's all-ports says.
        SettingsCase{"ThePortGivenWinsOverTheFilesAllPorts",
                     "all-ports = true\nfast = true\n",
                     true,
                     {"--port", "3", "--identify"},
                     EXIT_STATUS_SUCCESS,
                     "Identified; nothing else is sent.",
                     false},
        // Wrong values, each with its file and line.
        SettingsCase{"NumberOutOfRange",
                     "port = \"COM3\"\nretries = 11\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--retries takes a whole number from 0 to 10 (--retries from FILE, line 2)",
                     true},
        SettingsCase{"NoBaudRate",
                     "port = \"COM3\"\n\nbaud = \"fast\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "(--baud from FILE, line 3)",
                     true},
        SettingsCase{"NoPort",
                     "port = \"" + std::string(300, 'A') + "\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "(--port from FILE, line 1)",
                     true},
        SettingsCase{"FlagIsTrueOrFalse",
                     "port = \"COM3\"\nfast = \"yes\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--config FILE, line 2: fast takes true or false",
                     true},
        SettingsCase{"OneValueNotAList",
                     "port = \"COM3\"\njobs = [1, 2]\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "FILE, line 2: jobs takes one value, not a list",
                     true},
        SettingsCase{"NoFloat",
                     "port = 3.5\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "FILE, line 1: port takes a text in quotes or a whole number",
                     true},
        SettingsCase{"EmptyText",
                     "port = \"COM3\"\nretries = \"\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--retries: the value is empty (--retries from FILE, line 2)",
                     true},
        SettingsCase{"UnknownName",
                     "port = \"COM3\"\nprot = \"COM3\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "FILE, line 2: \"prot\" is no option of the tool",
                     true},
        SettingsCase{"AChildsOption",
                     "parent = 1\nport = \"COM3\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "FILE, line 1: \"parent\" is no option of the tool",
                     true},
        SettingsCase{"ACommandIsNoSetting",
                     "version = true\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "FILE, line 1: \"version\" is a command of its own, no setting",
                     true},
        // A value's control bytes are shown by their value, never sent to
        // the terminal (here a clear screen).
        SettingsCase{"ControlBytesInAValue",
                     "port = \"\\u001b[2J\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--port \\x1b[2J: not a COM number",
                     true},
        // Not TOML: nothing of it is acted on.
        SettingsCase{"UnclosedList",
                     "port = [\"COM3\"\nfast = true\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--config FILE, line 2: not TOML: missing array separator",
                     true},
        SettingsCase{"Section",
                     "[station]\nport = \"COM3\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--config FILE, line 1: [station] is a section",
                     true},
        SettingsCase{"IniValue",
                     "port = \"COM3\"\nlog-dir = logs\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--config FILE, line 2: not TOML",
                     true},
        SettingsCase{"TwiceTheSameName",
                     "port = \"COM3\"\nport = \"COM4\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--config FILE, line 2: not TOML",
                     true},
        SettingsCase{"ControlBytes",
                     "\x01\x02 not a setting at all\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--config FILE, line 1: not TOML",
                     true},
        // Bytes that are not UTF-8 never reach the TOML parser (which reads
        // past its buffer on some of them).
        SettingsCase{"NotUtf8InALiteralString",
                     "port = \"COM3\"\na = '\xcd'\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--config FILE, line 2: not TOML: a byte that is not UTF-8",
                     true},
        SettingsCase{"NotUtf8Alone",
                     "'\x89'",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--config FILE, line 1: not TOML: a byte that is not UTF-8",
                     true},
        // Refused before a byte is read.
        SettingsCase{
            "Missing", kMissing, false, {}, EXIT_STATUS_USAGE, "--config FILE: no such file", true},
        SettingsCase{"MissingInTheVariable",
                     kMissing,
                     true,
                     {"--port", "3"},
                     EXIT_STATUS_USAGE,
                     "--config FILE: no such file",
                     true},
        // Given empty, --config names no file: the variable's is not read instead.
        SettingsCase{"ConfigGivenEmpty",
                     kStationFile,
                     true,
                     {"--config", "", "--port", "3"},
                     EXIT_STATUS_USAGE,
                     "--config: the value is empty",
                     true},
        SettingsCase{"Empty",
                     "",
                     false,
                     {"--port", "3"},
                     EXIT_STATUS_USAGE,
                     "--config FILE: the file is empty or cannot be read",
                     true},
        SettingsCase{"Fifo",
                     kFifo,
                     false,
                     {"--port", "3"},
                     EXIT_STATUS_USAGE,
                     "--config FILE: not a regular file",
                     true},
        SettingsCase{"FifoInTheVariable",
                     kFifo,
                     true,
                     {"--port", "3"},
                     EXIT_STATUS_USAGE,
                     "--config FILE: not a regular file",
                     true},
        SettingsCase{"DevZero",
                     kDevZero,
                     false,
                     {"--port", "3"},
                     EXIT_STATUS_USAGE,
                     "--config FILE: not a regular file",
                     true},
        SettingsCase{"Folder",
                     kFolder,
                     false,
                     {"--port", "3"},
                     EXIT_STATUS_USAGE,
                     "--config FILE: a folder, not a settings file",
                     true},
        // Who and what for, named by the file's line as the command line's
        // option would be.
        SettingsCase{"OperatorOnTwoLines",
                     "port = \"COM3\"\noperator = \"Ana\\nBob\"\n",
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--operator takes text without control characters (a tab, a line break, an "
                     "escape) (--operator from FILE, line 2)",
                     true},
        SettingsCase{"OverAMegabyte",
                     kHuge,
                     false,
                     {},
                     EXIT_STATUS_USAGE,
                     "--config FILE: larger than 1 MB",
                     true}),
    [](const ::testing::TestParamInfo<SettingsCase>& param) {
        // GoogleTest accepts only letters, digits and underscores here, and no name twice. The
        // result reads Cases/SettingsCases.AreReadOrRefusedAsTheySay/NumberOutOfRange, which can
        // be given to --gtest_filter.
        return std::string(param.param.name);
    });

// The file's settings drive a real run, and the command line wins over them:
// a unit that refuses the checksum twice is updated with the file's three
// retries, and fails with the one the command line gives.
TEST_F(SettingsFile, TheCommandLineWins) {
    // json = true stands in the file, so events() can read the output although neither command
    // line has --json. The port is a list here and a plain text in other tests; both forms are
    // taken.
    const std::string path = write("station.toml",
                                   "# a station\n"
                                   "port = [\"COM3\"]\n"
                                   "baud = 115200\n"
                                   "fast = true\n"
                                   "json = true\n"
                                   "retries = 3\n");
    sim::UnitConfig config;
    config.fault = sim::Fault::WrongChecksumJudged;
    // Two refusals lie between the two limits tested: fewer than the file's three retries, more
    // than the one retry of the second command line.
    config.faultTimes = 2;
    addUnit(3, config);
    EXPECT_EQ(runArguments({"--config", path}), EXIT_STATUS_SUCCESS) << machine.consoleError();
    // The retries made, not those allowed: refused, refused again on retry 1, accepted on retry 2.
    EXPECT_EQ(events().back().at("retries"), 2);

    resetToolState();
    // events().back() would otherwise still find the first run's result if the second run printed
    // none.
    machine.clearConsole();
    // A second unit on another port, so that the outcome does not depend on what the first run
    // left on COM3.
    addUnit(4, config);
    // Both options given here also stand in the file. -p COM4 replaces the file's port list and is
    // not added to it, and --retries 1 replaces 3; baud, fast and json still come from the file.
    EXPECT_EQ(runArguments({"--config", path, "--retries", "1", "-p", "COM4"}),
              EXIT_STATUS_UPDATE_FAILED);
    // The first attempt is refused, so is the one retry, and there the run ends: one retry made,
    // with the refusal as its cause.
    EXPECT_EQ(events().back().at("retries"), 1);
    EXPECT_EQ(events().back().at("cause"), "refused-checksum");
}

// The variable's file is used when there is no --config, and is set aside when there is one.
TEST_F(SettingsFile, TheEnvironmentNamesTheDefaultFile) {
    const std::string path = write("station.toml",
                                   "port = \"COM3\"\nbaud = 115200\nfast = true\n"
                                   "retries = 1\n");
    setEnvironment(path);
    sim::UnitConfig config;
    config.fault = sim::Fault::WrongChecksumJudged;
    // One refusal against the file's retries = 1: the update succeeds on the last attempt it is
    // allowed.
    config.faultTimes = 1;
    addUnit(3, config);
    // The command line names no port, so the run's unit can only come from the file.
    EXPECT_EQ(runArguments({"--json"}), EXIT_STATUS_SUCCESS) << machine.consoleError();
    EXPECT_EQ(events().back().at("retries"), 1);
    // rfind with position 0 matches at the very start or not at all, so the notice has to be the
    // first thing on standard error.
    EXPECT_EQ(machine.consoleError().rfind(
                  "TessarilFwUpgrade: settings from " + path + " (TESSARIL_CONFIG)\n", 0),
              0U)
        << machine.consoleError();

    // A file named on the command line takes its place, and says nothing of it.
    resetToolState();
    // The first run's notice must be gone before the last check, which looks for "settings from"
    // anywhere on standard error.
    machine.clearConsole();
    // The variable still names station.toml. Had that been read, the run would have gone to COM3,
    // where a unit answers; failing on COM9, which has no port behind it, shows that other.toml
    // was read in its place.
    EXPECT_EQ(runArguments({"--config", write("other.toml", "port = \"COM9\"\n")}),
              EXIT_STATUS_PORT_FAILED);
    EXPECT_NE(machine.console().find("COM9 does not exist on this PC"), std::string::npos);
    EXPECT_EQ(machine.consoleError().find("settings from"), std::string::npos);
}

// A --port run that keeps its logs keeps its attempt's record too, with
// every field, who ran it and what for from the command line or the file.
TEST_F(SettingsFile, APortRunWithALogFolderLeavesItsAttemptsRecord) {
    // Each run starts a child of its own, so this builds a new script per call. The child plays
    // the unit's process: its JSON lines are what the parent has to work from when it writes the
    // attempt's record.
    const auto script = [] {
        MemoryPlatform::ScriptedProcess child;
        // Both runs name their port as "3", one on the command line and one in the file, so the
        // same script serves both.
        child.whenArgument = "3";
        // Each line comes with the time in milliseconds at which it is printed, and its "t" gives
        // the same moment in seconds: 1000 and 1.0, 90000 and 90.0.
        child.output = {
            {0, R"({"event":"start","t":0.0,"firmware":"1.0.10"})"
                "\n"},
            {1000, R"({"event":"unit","t":1.0,"role":"TX","revision":1,"firmware":"1.0.9",)"
                   R"("device":4})"
                   "\n"},
            {90000, R"({"event":"result","t":90.0,"status":0,"message":"updated","seconds":90.0})"
                    "\n"}};
        // 10 ms after the result line, so the result is out before the process ends.
        child.endsAtMs = 90010;
        return child;
    };
    // The port has to exist even though the child is scripted: for a port that is not there the
    // tool ends before it starts a child.
    addUnit(3);
    const std::string logs = folder_.file("logs");
    machine.scriptProcess(script());
    EXPECT_EQ(runArguments({"--port", "3", "--log-dir", logs, "--operator", "Ana", "--work-order",
                            "WO-1234", "--lot", "L7"}),
              EXIT_STATUS_SUCCESS)
        << machine.consoleError();
    resetToolState();
    machine.scriptProcess(script());
    // The same log folder as the first run, so both attempts land in one pair of files. The work
    // order is left out on purpose, to see how a field nobody gave is recorded.
    const std::string file = write("bench.toml", "port = \"3\"\nlog-dir = \"" + logs +
                                                     "\"\noperator = \"Bo\"\nlot = \"L8\"\n");
    EXPECT_EQ(runArguments({"--config", file}), EXIT_STATUS_SUCCESS) << machine.consoleError();

    const std::vector<Json> records = jsonLines(readFile(logs + "/attempts.jsonl"));
    // An ASSERT_, as records[0] and records[1] are read below.
    ASSERT_EQ(records.size(), 2U);
    const auto csv = parseCsv(readFile(logs + "/attempts.csv"));
    ASSERT_TRUE(csv.has_value());
    // The header row and one row per attempt.
    ASSERT_EQ(csv->size(), 3U);
    const std::vector<std::string>& columns = csv->front();
    // A sorted copy for comparing names; `columns` keeps the file's order, which the position of
    // the lot below depends on. Iterating a JSON object gives its keys in sorted order, not in the
    // order they were written.
    std::vector<std::string> sortedColumns = columns;
    std::sort(sortedColumns.begin(), sortedColumns.end());
    for (const Json& record : records) {
        std::vector<std::string> fields;
        for (const auto& field : record.items()) {
            fields.push_back(field.key());
        }
        std::sort(fields.begin(), fields.end());
        // Equal lists, so a field found in only one of the two files fails, whichever file has it.
        EXPECT_EQ(fields, sortedColumns) << record;
        EXPECT_EQ(record.at("status"), EXIT_STATUS_SUCCESS);
        // The role is on neither command line nor in the file: it comes from the child's "unit"
        // event.
        EXPECT_EQ(record.at("role"), "TX");
    }
    EXPECT_EQ(records[0].at("operator"), "Ana");
    EXPECT_EQ(records[0].at("work_order"), "WO-1234");
    EXPECT_EQ(records[0].at("lot"), "L7");
    EXPECT_EQ(records[1].at("operator"), "Bo");
    // Not given is null in the JSON record, and an empty cell in the CSV row checked below.
    EXPECT_TRUE(records[1].at("work_order").is_null());
    EXPECT_EQ(records[1].at("lot"), "L8");
    // Ids grow from one attempt to the next, also across two runs of the tool.
    EXPECT_LT(records[0].at("attempt_id"), records[1].at("attempt_id"));
    // The lot is the last column and the work order the one before it, so a column added at the
    // end changes what is read here.
    const size_t lot = columns.size() - 1;
    // Row 0 is the header, so row 1 belongs to records[0] and row 2 to records[1].
    EXPECT_EQ((*csv)[1][lot], "L7");
    EXPECT_EQ((*csv)[2][lot], "L8");
    EXPECT_EQ((*csv)[2][lot - 1], "");  // no work order
}

// A variable naming a file that is not there ends the run, even though the command line gives a
// port and could do without the file.
TEST_F(SettingsFile, AMissingDefaultFileIsAUsageErrorWithOneResult) {
    setEnvironment(folder_.file("gone.toml"));
    EXPECT_EQ(runArguments({"--port", "COM3", "--json"}), EXIT_STATUS_USAGE);
    const std::vector<Json> said = events();
    // The result is the only event: nothing was started before the file was found missing. The
    // checks below index into the list, so a wrong count has to stop the test here.
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0].at("event"), "result");
    EXPECT_EQ(said[0].at("status"), EXIT_STATUS_USAGE);
    // The message names the variable as well as the file, since the path appears nowhere on the
    // command line.
    EXPECT_NE(said[0].at("message").get<std::string>().find("gone.toml (TESSARIL_CONFIG)"),
              std::string::npos)
        << said[0];
}

}  // namespace
}  // namespace tessaril::test
