// SPDX-License-Identifier: Apache-2.0
// How the command line names ports (--port COM<n>, <n>, a device path), what
// it does with a port that is not there (--wait-port), the same port named
// twice, --jobs out of range, and a --trace file that is no regular file.

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestIo.h"
#include "ToolTest.h"
#include "cli/CommandLine.h"
#include "units/PortNames.h"

namespace tessaril::test {
namespace {

namespace fs = std::filesystem;

class PortArguments : public ToolTest {
  protected:
    static int run(std::vector<std::string> arguments) {
        return runArguments(std::move(arguments));
    }

    // The last line of standard output as a JSON event.
    nlohmann::json lastEvent() const {
        std::istringstream lines(machine.console());
        std::string line;
        std::string last;
        while (std::getline(lines, line)) {
            last = line;
        }
        return nlohmann::json::parse(last);  // throws, failing the test, on a bad line
    }
};

// COM<n> in any case and <n> name the port --list-ports lists under n, on
// every platform; the device name the platform gives does too.
TEST_F(PortArguments, ComNumberWrittenAnyWayNamesTheListedPort) {
    addUnit(3, 9600);
    for (const char* name : {"COM3", "com3", "Com3", "3", "mem:COM3"}) {
        SCOPED_TRACE(name);
        machine.clearConsole();
        EXPECT_EQ(run({"--port", name, "--probe-only", "--json"}), EXIT_STATUS_SUCCESS);
        // A device is named in the messages as it was given.
        const std::string port = std::string(name) == "mem:COM3" ? name : "COM3";
        EXPECT_EQ(lastEvent().value("message", ""), "a unit answers on " + port + " at 9600 baud");
    }
}

// At a given rate a port opens with or without a unit behind it: the probe
// asks the unit, and a silent line or one at another rate is no unit.
TEST_F(PortArguments, ProbeAtAGivenRateAsksTheUnit) {
    addUnit(3, 9600);
    machine.attachSilentPort(4);
    struct Case {
        const char* port;
        const char* baud;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"3", "9600", EXIT_STATUS_SUCCESS, "a unit answers on COM3 at 9600 baud"},
        {"3", "115200", EXIT_STATUS_UPDATE_FAILED,
         "the update failed while looking for the unit: No unit answered on COM3 at 115200 baud."},
        {"4", "9600", EXIT_STATUS_UPDATE_FAILED,
         "the update failed while looking for the unit: No unit answered on COM4 at 9600 baud."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " at " + c.baud);
        machine.clearConsole();
        EXPECT_EQ(run({"--port", c.port, "--baud", c.baud, "--probe-only", "--json"}), c.status);
        const nlohmann::json result = lastEvent();
        EXPECT_EQ(result.value("message", ""), c.message);
        EXPECT_EQ(result.value("cause", ""), c.status == 0 ? "" : "no-answer");
    }
}

// A port that is not there cannot be opened: status 255 and one line naming
// it, no usage text, and no port touched.
TEST_F(PortArguments, PortThatIsNotThereEndsWith255AndOneLine) {
    machine.attachSilentPort(3);
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--port", "9"}, "COM9 does not exist on this PC"},
        {{"--port", "com9"}, "COM9 does not exist on this PC"},
        {{"--port", "/dev/ttyUSB9"}, "/dev/ttyUSB9 does not exist"},
        // With several units, no child starts while one of them is missing.
        {{"--port", "3", "--port", "/dev/ttyUSB9"}, "/dev/ttyUSB9 does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        machine.clearConsole();
        EXPECT_EQ(run(c.arguments), EXIT_STATUS_PORT_FAILED);
        EXPECT_EQ(machine.console(), c.line + "; --list-ports shows the ports there are\n");
        EXPECT_EQ(machine.totalSerialCalls(), 0);
        EXPECT_TRUE(machine.startedProcesses().empty());
    }
}

// With --json, that run still ends with a result event that names the cause.
TEST_F(PortArguments, PortThatIsNotThereEndsTheJsonEventsWithItsCause) {
    EXPECT_EQ(run({"--port", "/dev/ttyUSB9", "--json"}), EXIT_STATUS_PORT_FAILED);
    EXPECT_EQ(machine.consoleError(),
              "/dev/ttyUSB9 does not exist; --list-ports shows the ports there are\n");
    const nlohmann::json result = lastEvent();
    EXPECT_EQ(result.value("event", ""), "result");
    EXPECT_EQ(result.value("status", 0), EXIT_STATUS_PORT_FAILED);
    EXPECT_EQ(result.value("message", ""), "/dev/ttyUSB9 does not exist");
    EXPECT_EQ(result.value("cause", ""), "absent");
    EXPECT_EQ(result.value("device", ""), "/dev/ttyUSB9");
    EXPECT_EQ(result.value("step", ""), "looking for the unit");
    EXPECT_EQ(result.value("detail", "?"), "");
}

// --wait-port looks for the port every 250 ms, up to the time given, and a
// Ctrl-C ends the wait at once.
TEST_F(PortArguments, WaitForAPortIsBoundedAndEndsAtCtrlC) {
    EXPECT_EQ(run({"--port", "COM9", "--wait-port", "2"}), EXIT_STATUS_PORT_FAILED);
    EXPECT_EQ(machine.nowMs(), 2000U);
    EXPECT_EQ(machine.calls("sleepMs"), 8);
    EXPECT_NE(machine.console().find("COM9 does not exist on this PC"), std::string::npos);

    const uint64_t startMs = machine.nowMs();
    machine.interruptAt(startMs + 700);
    machine.clearConsole();
    EXPECT_EQ(run({"--port", "COM9", "--wait-port", "3600", "--json"}), EXIT_STATUS_INTERRUPTED);
    EXPECT_EQ(machine.nowMs(), startMs + 700);
    EXPECT_EQ(lastEvent().value("cause", ""), "interrupted");
}

// A port that appears while the tool waits is taken: here a device path that
// shows up 300 ms into the wait. It is a plain file, so the run then stops at
// once, as for any device that is no serial port.
TEST_F(PortArguments, WaitForAPortEndsWhenItAppears) {
    TempDir folder("wait-port");
    const std::string target = folder.file("adapter");
    const std::string late = folder.file("ttyLATE");
    std::ofstream(target).put('\n');
    installPlatform(&nativePlatform());
    std::thread plugIn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::create_symlink(target, late);
    });
    ::testing::internal::CaptureStdout();
    const int status = run({"--port", late, "--wait-port", "30"});
    const std::string output = ::testing::internal::GetCapturedStdout();
    plugIn.join();
    EXPECT_EQ(status, EXIT_STATUS_PORT_FAILED);
    EXPECT_NE(output.find("Waiting up to 30 s for " + late + " ..."), std::string::npos) << output;
    EXPECT_NE(output.find("is not a serial port"), std::string::npos) << output;
    EXPECT_EQ(output.find("does not exist"), std::string::npos) << output;
}

// One port named twice would be opened by two runs that fight over it.
TEST_F(PortArguments, SamePortNamedTwiceIsAUsageErrorNamingBoth) {
    machine.attachSilentPort(3);
    machine.attachSilentPort(4);
    const std::vector<std::vector<std::string>> cases = {
        {"3", "3"},
        {"COM3", "3"},
        {"com3", "mem:COM3"},
        {"4", "3", "COM4"},
    };
    for (const auto& names : cases) {
        SCOPED_TRACE(names.front() + " " + names.back());
        std::vector<std::string> arguments;
        for (const std::string& name : names) {
            arguments.insert(arguments.end(), {"--port", name});
        }
        machine.clearConsole();
        EXPECT_EQ(run(arguments), EXIT_STATUS_USAGE);
        EXPECT_EQ(machine.consoleError().rfind("TessarilFwUpgrade: --port " + names.front() +
                                                   " and --port " + names.back() +
                                                   " name the same port\n",
                                               0),
                  0U)
            << machine.consoleError().substr(0, 120);
        EXPECT_TRUE(machine.startedProcesses().empty());
    }
}

// A device and a link to it are the same port.
TEST_F(PortArguments, DeviceAndALinkToItAreTheSamePort) {
    TempDir folder("same-port");
    const std::string device = folder.file("ttyTWO");
    const std::string link = folder.file("by-id-link");
    std::ofstream(device).put('\n');
    fs::create_symlink(device, link);
    installPlatform(&nativePlatform());
    ::testing::internal::CaptureStderr();
    // A log folder that cannot be made: should the check ever miss, the run
    // ends before it starts a child.
    const int status =
        run({"--port", device, "--port", link, "--log-dir", folder.file("ttyTWO/logs")});
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, EXIT_STATUS_USAGE);
    EXPECT_EQ(output.rfind("TessarilFwUpgrade: --port " + device + " and --port " + link +
                               " name the same port\n",
                           0),
              0U)
        << output.substr(0, 200);
}

TEST_F(PortArguments, JobsAndWaitOutOfRangeAreRefusedInWords) {
    struct Case {
        std::vector<std::string> arguments;
        std::string problem;
    };
    const std::string jobs = "--jobs takes a whole number from 1 to 64";
    const std::string wait = "--wait-port takes a whole number of seconds from 0 to 3600";
    const std::vector<Case> cases = {
        {{"--port", "3", "--jobs", "0"}, jobs},
        {{"--port", "3", "--jobs", "65"}, jobs},
        {{"--port", "3", "--jobs",
          "1000000000000000000000000000000000000000000000000000000000000000000000000000000"},
         jobs},
        {{"--port", "3", "--jobs", "-1"}, jobs},
        {{"--port", "3", "--jobs", "two"}, jobs},
        {{"--port", "3", "--wait-port", "3601"}, wait},
        {{"--port", "3", "--wait-port", "-1"}, wait},
        {{"--port", "3", "--wait-port", "1.5"}, wait},
        {{"--wait-port", "5"}, "--wait-port requires --port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        machine.clearConsole();
        EXPECT_EQ(run(c.arguments), EXIT_STATUS_USAGE);
        EXPECT_EQ(machine.consoleError().rfind("TessarilFwUpgrade: " + c.problem + "\n", 0), 0U)
            << machine.consoleError().substr(0, 200);
        EXPECT_TRUE(machine.startedProcesses().empty());
    }
}

// A trace goes to a regular file or a new one: a FIFO nobody reads would hold
// the run before it starts. The FIFO has a reader here, so that a tool that
// takes it anyway fails this test instead of hanging.
TEST_F(PortArguments, TraceThatIsNoRegularFileIsRefused) {
    TempDir folder("trace");
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    machine.attachSilentPort(3);
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {fifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
        {folder.path(), "a folder, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        machine.clearConsole();
        EXPECT_EQ(run({"--port", "3", "--trace", c.path}), EXIT_STATUS_USAGE);
        EXPECT_EQ(machine.consoleError().rfind(
                      "TessarilFwUpgrade: --trace " + c.path + ": " + c.reason + "\n", 0),
                  0U)
            << machine.consoleError().substr(0, 200);
        EXPECT_EQ(machine.totalSerialCalls(), 0);
    }
    ::close(reader);
}

// A device named without its folder is no port, and the name read says
// where the device is; a name that no device of /dev/ ends in gets no hint.
TEST_F(PortArguments, DeviceWithoutItsFolderIsHintedAt) {
    std::string problem;
    const units::NamedPort port = units::namePort("null", problem);
    EXPECT_FALSE(port.isPortName());
    EXPECT_EQ(problem, "null: not a COM number nor a device; did you mean /dev/null?");
    units::namePort("no-such-device-here", problem);
    EXPECT_EQ(problem, "");
    units::namePort("/dev/null", problem);
    EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace tessaril::test
