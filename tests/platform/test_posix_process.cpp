// SPDX-License-Identifier: Apache-2.0
// Child processes on Linux: real programs (the shell, coreutils) started and
// watched through the native platform, polled as the parent of several units
// polls them. Then the in-memory machine's scripted children, which the
// parent's own tests stand on.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MemoryPlatform.h"
#include "TestIo.h"
#include "platform/Platform.h"

namespace tessaril::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Finished {
    bool ended = false;  // both the output and the child, within the limit
    int status = -1;
    std::string output;
};

// Polls the child without waiting, as the parent does, until its output and
// the child itself have ended or `limitMs` of real time has passed; then
// releases it (which kills it if it still runs).
Finished runToEnd(ProcessHandle child, std::string output = {}, int limitMs = 20000) {
    Platform& machine = nativePlatform();
    Finished result;
    result.output = std::move(output);
    bool outputOpen = true;
    bool ended = false;
    const auto deadline = Clock::now() + milliseconds(limitMs);
    while (Clock::now() < deadline) {
        outputOpen = outputOpen && machine.readProcessOutput(child, result.output);
        ended = ended || machine.processEnded(child, result.status);
        if (ended && !outputOpen) {
            result.ended = true;
            break;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    machine.releaseProcess(child);
    return result;
}

// Reads until `text` has come, for at most 10 s.
bool readUntil(ProcessHandle child, std::string& output, const std::string& text) {
    const auto deadline = Clock::now() + milliseconds(10000);
    while (output.find(text) == std::string::npos && Clock::now() < deadline) {
        if (!nativePlatform().readProcessOutput(child, output)) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return output.find(text) != std::string::npos;
}

ProcessHandle startShell(const std::string& script, const std::string& errorPath = {}) {
    return nativePlatform().startProcess({"/bin/sh", "-c", script}, errorPath);
}

size_t openDescriptors() {
    size_t count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        count += ::fcntl(fd, F_GETFD) >= 0 ? 1U : 0U;
    }
    return count;
}

TEST(PosixProcess, OutputErrorFileAndExitStatus) {
    struct Case {
        const char* script;
        const char* output;
        const char* errors;
        int status;
    };
    const Case cases[] = {
        {"printf 'line one\\nline two\\n'; printf 'a message' >&2; exit 3", "line one\nline two\n",
         "a message", 3},
        {"exit 0", "", "", 0},
        {"exit 255", "", "", 255},
        // Ended by a signal: 128 + its number.
        {"printf partial; kill -TERM $$", "partial", "", 128 + SIGTERM},
        {"printf 'no wait'; kill -KILL $$", "no wait", "", 128 + SIGKILL},
    };
    TempDir dir("process-status");
    for (const Case& c : cases) {
        const std::string errorPath = dir.file("errors.txt");
        // A file left from an earlier child is emptied, not appended to.
        std::FILE* old = std::fopen(errorPath.c_str(), "w");
        ASSERT_NE(old, nullptr);
        std::fputs("messages of an earlier child, longer than any of these\n", old);
        std::fclose(old);

        const ProcessHandle child = startShell(c.script, errorPath);
        ASSERT_NE(child, kNoProcess) << c.script;
        const Finished result = runToEnd(child);
        EXPECT_TRUE(result.ended) << c.script;
        EXPECT_EQ(result.output, c.output) << c.script;
        EXPECT_EQ(result.status, c.status) << c.script;
        EXPECT_EQ(readFile(errorPath), c.errors) << c.script;
    }
}

// What the child holds open: its three standard streams and nothing of this
// process, neither the output pipe of another child, nor the wake-up pipe of
// the interruption handlers, nor a descriptor opened without close-on-exec.
TEST(PosixProcess, ChildHoldsItsStandardStreamsOnly) {
    TempDir dir("process-descriptors");
    nativePlatform().watchInterruptions();
    const int plain = ::open(dir.file("held.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(plain, 0);
    const ProcessHandle other = startShell("exec sleep 30");
    ASSERT_NE(other, kNoProcess);

    for (const std::string& errorPath : {std::string(), dir.file("errors.txt")}) {
        const ProcessHandle child =
            nativePlatform().startProcess({"/bin/ls", "-l", "/proc/self/fd"}, errorPath);
        ASSERT_NE(child, kNoProcess);
        const Finished result = runToEnd(child);
        ASSERT_TRUE(result.ended);
        EXPECT_EQ(result.status, 0);
        std::map<int, std::string> held;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            const size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos) {
                continue;
            }
            const size_t name = line.rfind(' ', arrow - 1) + 1;
            const std::string target = line.substr(arrow + 4);
            // ls's own look at the folder it lists.
            if (target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
                target.compare(target.size() - 3, 3, "/fd") == 0) {
                continue;
            }
            held[std::stoi(line.substr(name, arrow - name))] = target;
        }
        ASSERT_EQ(held.size(), 3U) << result.output;
        EXPECT_EQ(held[0], "/dev/null");
        EXPECT_EQ(held[1].rfind("pipe:", 0), 0U) << held[1];
        EXPECT_EQ(held[2], errorPath.empty() ? "/dev/null" : errorPath);
    }
    nativePlatform().killProcess(other);
    EXPECT_TRUE(runToEnd(other).ended);
    ::close(plain);
}

// This process, once it watches interruptions, ignores or blocks signals that
// a child must meet at their defaults; a test runner started in the background
// may ignore SIGINT too.
class SignalsSetAside : public ::testing::Test {
  protected:
    void SetUp() override {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            ::sigaction(kSignals[i], &ignore, &saved_[i]);
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &savedMask_);
    }
    void TearDown() override {
        ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            ::sigaction(kSignals[i], &saved_[i], nullptr);
        }
    }

    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    struct sigaction saved_[std::size(kSignals)]{};
    sigset_t savedMask_{};
};

TEST_F(SignalsSetAside, ChildStartsWithThemAtTheirDefaults) {
    const ProcessHandle child = nativePlatform().startProcess(
        {"/bin/grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"}, "");
    ASSERT_NE(child, kNoProcess);
    const Finished result = runToEnd(child);
    ASSERT_TRUE(result.ended);
    std::map<std::string, unsigned long long> masks;
    std::istringstream lines(result.output);
    for (std::string name, mask; lines >> name >> mask;) {
        masks[name] = std::stoull(mask, nullptr, 16);
    }
    ASSERT_EQ(masks.size(), 2U) << result.output;
    EXPECT_EQ(masks["SigBlk:"], 0U);
    for (const int number : kSignals) {
        EXPECT_EQ(masks["SigIgn:"] & (1ULL << (number - 1)), 0U) << "signal " << number;
    }
}

TEST_F(SignalsSetAside, InterruptionEndsAWaitingChildAsCtrlCWould) {
    const ProcessHandle child = nativePlatform().startProcess({"/bin/sleep", "30"}, "");
    ASSERT_NE(child, kNoProcess);
    // A silent child that runs on: reading and asking neither waits nor ends.
    std::string output;
    int status = -1;
    EXPECT_TRUE(nativePlatform().readProcessOutput(child, output));
    EXPECT_EQ(output, "");
    EXPECT_FALSE(nativePlatform().processEnded(child, status));

    nativePlatform().interruptProcess(child);
    const Finished result = runToEnd(child);
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.status, 128 + SIGINT);
}

// A supervisor's stop is passed on as SIGTERM, which a child stops on at once.
TEST_F(SignalsSetAside, TerminationEndsAWaitingChildAsSIGTERMWould) {
    const ProcessHandle child = nativePlatform().startProcess({"/bin/sleep", "30"}, "");
    ASSERT_NE(child, kNoProcess);
    nativePlatform().terminateProcess(child);
    const Finished result = runToEnd(child);
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.status, 128 + SIGTERM);
}

// Once a stop is asked, a sleep still sleeps: a parent that waits for its
// children in short sleeps must not spin for the rest of the run.
TEST(PosixProcess, ASleepIsNotCutShortByAStopAskedBefore) {
    resetInterruptions();
    noteInterruption();
    ASSERT_TRUE(stopRequested());
    const uint64_t before = nativePlatform().nowMs();
    nativePlatform().sleepMs(200);
    const uint64_t slept = nativePlatform().nowMs() - before;
    resetInterruptions();
    EXPECT_GE(slept, 190U);
}

// The child leads a group of its own; a kill ends the whole group, so no child
// of the child is left holding the output open.
TEST(PosixProcess, KillEndsTheChildsWholeGroup) {
    const ProcessHandle child = startShell("sleep 30 & echo $!; wait");
    ASSERT_NE(child, kNoProcess);
    std::string output;
    ASSERT_TRUE(readUntil(child, output, "\n"));
    const pid_t grandchild = std::stoi(output);
    const auto pid = static_cast<pid_t>(child);
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(0), pid);
    EXPECT_EQ(::getpgid(grandchild), pid);

    nativePlatform().killProcess(child);
    const Finished result = runToEnd(child, output);
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.status, 128 + SIGKILL);
    // Gone, or a zombie waiting for whoever reaps orphans here.
    const std::string stat = "/proc/" + std::to_string(grandchild) + "/stat";
    bool gone = false;
    for (int tries = 0; tries < 500 && !gone; ++tries) {
        const std::string text = readFile(stat);
        const size_t close = text.rfind(')');
        gone = text.empty() || (close != std::string::npos && text.compare(close, 3, ") Z") == 0);
        if (!gone) {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    EXPECT_TRUE(gone) << readFile(stat);
}

// No process, and nothing left open in this one by the attempt.
TEST(PosixProcess, ProgramThatCannotBeStartedGivesNoProcess) {
    TempDir dir("process-missing");
    const std::string plainFile = dir.file("plain.txt");
    std::FILE* file = std::fopen(plainFile.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("echo not a program\n", file);
    std::fclose(file);
    struct Case {
        std::vector<std::string> argv;
        std::string errorPath;
    };
    const Case cases[] = {
        {{"/no/such/program"}, ""},
        {{plainFile}, ""},   // not executable
        {{dir.path()}, ""},  // a folder
        {{"/bin/true"}, dir.file("no/such/folder/errors.txt")},
        {{}, ""},
    };
    const size_t before = openDescriptors();
    for (const Case& c : cases) {
        EXPECT_EQ(nativePlatform().startProcess(c.argv, c.errorPath), kNoProcess)
            << (c.argv.empty() ? "no argv" : c.argv[0]) << " " << c.errorPath;
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Far more than a pipe holds: read as it comes, whole and in order.
TEST(PosixProcess, OutputBeyondWhatThePipeHoldsComesWhole) {
    std::string expected;
    for (int n = 1; n <= 200000; ++n) {
        expected += std::to_string(n) + "\n";
    }
    ASSERT_GT(expected.size(), 1000000U);
    const ProcessHandle child = nativePlatform().startProcess({"/usr/bin/seq", "1", "200000"}, "");
    ASSERT_NE(child, kNoProcess);
    const Finished result = runToEnd(child);
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.size(), expected.size());
    EXPECT_TRUE(result.output == expected);
}

TEST(PosixProcess, OwnProgramPathStartsThisProgram) {
    const std::string self = nativePlatform().ownProgramPath();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self.front(), '/');
    const ProcessHandle child = nativePlatform().startProcess(
        {self, "--gtest_list_tests", "--gtest_filter=PosixProcess.OwnProgramPath*"}, "");
    ASSERT_NE(child, kNoProcess) << self;
    const Finished result = runToEnd(child);
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("OwnProgramPathStartsThisProgram"), std::string::npos)
        << result.output;
}

// The in-memory machine's children: scripts taken by the argument they wait
// for, output as the virtual clock reaches it, reactions to interruptions in
// turn, a kill, and a start nobody scripted.
TEST(MemoryPlatformProcesses, FollowTheirScriptsOnTheVirtualClock) {
    MemoryPlatform machine;
    using Script = MemoryPlatform::ScriptedProcess;
    Script com3;
    com3.whenArgument = "COM3";
    com3.output = {{0, "start\n"}, {100, "progress\n"}, {5000, "never, past its end\n"}};
    com3.endsAtMs = Script::kNever;
    com3.onInterruptions = {{0, "warned\n", std::nullopt}, {20, "stopped\n", 130}};
    Script com4;
    com4.whenArgument = "COM4";
    com4.output = {{10, "done\n"}};
    com4.endsAtMs = 50;
    com4.status = 3;
    machine.scriptProcess(com3);
    machine.scriptProcess(com4);

    const ProcessHandle four = machine.startProcess({"tool", "--port", "COM4"}, "");
    const ProcessHandle three = machine.startProcess({"tool", "--port", "COM3"}, "");
    ASSERT_NE(four, kNoProcess);
    ASSERT_NE(three, kNoProcess);
    std::string fromThree;
    std::string fromFour;
    int status = -1;
    EXPECT_TRUE(machine.readProcessOutput(three, fromThree));
    EXPECT_EQ(fromThree, "start\n");
    machine.sleepMs(60);
    EXPECT_FALSE(machine.readProcessOutput(four, fromFour));
    EXPECT_EQ(fromFour, "done\n");
    ASSERT_TRUE(machine.processEnded(four, status));
    EXPECT_EQ(status, 3);

    machine.sleepMs(50);
    machine.interruptProcess(three);  // at 110: only a warning
    EXPECT_TRUE(machine.readProcessOutput(three, fromThree));
    EXPECT_EQ(fromThree, "start\nprogress\nwarned\n");
    machine.interruptProcess(three);  // ends it 20 ms later
    machine.sleepMs(10);
    EXPECT_FALSE(machine.processEnded(three, status));
    machine.sleepMs(10);
    EXPECT_FALSE(machine.readProcessOutput(three, fromThree));
    EXPECT_EQ(fromThree, "start\nprogress\nwarned\nstopped\n");
    ASSERT_TRUE(machine.processEnded(three, status));
    EXPECT_EQ(status, 130);
    machine.releaseProcess(three);
    machine.releaseProcess(four);

    Script endless;
    endless.endsAtMs = Script::kNever;
    machine.scriptProcess(endless);
    const ProcessHandle five = machine.startProcess({"tool", "--port", "COM5"}, "");
    machine.killProcess(five);
    ASSERT_TRUE(machine.processEnded(five, status));
    EXPECT_EQ(status, MemoryPlatform::kKilledStatus);
    EXPECT_EQ(machine.unreleasedProcesses(), 1);
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(machine.startProcess({"tool", "--port", "COM6"}, ""), kNoProcess),
        "no scripted process");

    const auto& started = machine.startedProcesses();
    ASSERT_EQ(started.size(), 4U);
    EXPECT_EQ(started[1].argv.back(), "COM3");
    EXPECT_EQ(started[1].interruptedAtMs, (std::vector<uint64_t>{110, 110}));
    EXPECT_TRUE(started[1].released);
    EXPECT_EQ(started[2].killedAtMs, std::optional<uint64_t>(130));
    EXPECT_EQ(started[3].handle, kNoProcess);
}

}  // namespace
}  // namespace tessaril::test

namespace tessaril::test {
namespace {

// A station's records: the file is made when missing, each append lands after
// what is there (an earlier run's lines are kept), and a folder that cannot
// take the file is a failure, not a silent loss.
TEST(PosixAppendDurably, CreatesThenAppendsAndReportsFailure) {
    TempDir dir("append-durably");
    const std::string path = dir.file("attempts.jsonl");
    Platform& native = nativePlatform();
    std::string failure;
    ASSERT_TRUE(native.appendDurably({{path, "first\n", ""}}, failure)) << failure;
    ASSERT_TRUE(native.appendDurably({{path, "second\n", ""}}, failure)) << failure;
    EXPECT_EQ(readFile(path), "first\nsecond\n");
    EXPECT_FALSE(
        native.appendDurably({{dir.file("no-such-folder/attempts.csv"), "x\n", ""}}, failure));
    EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;
    EXPECT_FALSE(native.hostName().empty());
}

}  // namespace
}  // namespace tessaril::test
