// The built programs, run as a user runs them, against the simulated unit on a
// pseudo-terminal, in real time. Each update lasts about three and a half
// minutes of the protocol's own waits.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "HexText.h"
#include "TessarilFwUpgrade.h"
#include "UpdateScenario.h"

namespace tessaril::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string makeTempDir(const char* tag) {
    std::string pattern = std::string("/tmp/tessaril-e2e-") + tag + "-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A child process with its standard streams where the test wants them.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& stdinText,
            const std::string& stdoutPath, const std::vector<std::string>& environment = {}) {
        int input[2];
        if (::pipe(input) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::close(input[0]);
            ::close(input[1]);
            const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::close(out);
            for (const auto& variable : environment) {
                ::putenv(const_cast<char*>(variable.c_str()));
            }
            std::vector<char*> args;
            for (const auto& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(input[0]);
        if (!stdinText.empty()) {
            (void)::write(input[1], stdinText.data(), stdinText.size());
        }
        ::close(input[1]);  // end of input after the scripted keys
    }
    ~Process() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGTERM);
            wait(10);
            if (!done_) {
                ::kill(pid_, SIGKILL);
                wait(5);
            }
        }
    }
    // Exit status, or -1 if it did not end within `seconds`.
    int wait(int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!done_ && Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                done_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done_ ? status_ : -1;
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

// The simulated unit, serving one pseudo-terminal until the test ends.
class SimulatedUnit {
public:
    SimulatedUnit(const std::string& directory, const std::vector<std::string>& options)
        : log_(directory + "/sim.out") {
        std::vector<std::string> argv = {TESSARIL_UNIT_SIM, "--out-dir", directory};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<Process>(argv, "", log_);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const std::string out = readFile(log_);
            const size_t end = out.find('\n');
            if (out.rfind("PTY ", 0) == 0 && end != std::string::npos) {
                path_ = out.substr(4, end - 4);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string log_;
    std::string path_;
    std::unique_ptr<Process> process_;
};

struct Expected {
    std::vector<uint8_t> fpga;
    std::vector<uint8_t> firmware;
};

Expected flatImages(int fpgaIndex) {
    Expected expected;
    EXPECT_EQ(allocateSharedBuffers(), 1);
    for (const int index : {fpgaIndex, 0}) {
        char* copy = newImageWorkingCopy(index);
        EXPECT_EQ(ValidateFwAndConcatenateData(copy), 1);
        std::free(copy);
        (index == 0 ? expected.firmware : expected.fpga)
            .assign(gDataConcatenated, gDataConcatenated + gDataConcatenatedLenght);
    }
    releaseSharedBuffers();
    return expected;
}

std::string updateTranscript(const Expected& images, const char* versionAndProduct) {
    return std::string(versionAndProduct) +
           "Preparing to Upload Programmable Logic ............ OK\r\n"
           "Sending Programmable Logic data ................... " +
           blockDisplay(static_cast<int>(images.fpga.size())) +
           "OK\r\n"
           "Preparing to Upload Firmware ...................... OK\r\n"
           "Sending data ...................................... " +
           blockDisplay(static_cast<int>(images.firmware.size())) +
           " OK\n\r\n\rPlease wait while the unit is rebooting ........... " + rebootDisplay() +
           "\b\b\b\b100%\n\r\n\rThe update was successful, the unit is now operational\r\n";
}

void expectImagesReceived(const std::string& directory, const Expected& images) {
    const std::string fpga = readFile(directory + "/fpga.bin");
    const std::string firmware = readFile(directory + "/firmware.bin");
    EXPECT_EQ(fpga.size(), images.fpga.size());
    EXPECT_TRUE(fpga == std::string(images.fpga.begin(), images.fpga.end()));
    EXPECT_EQ(firmware.size(), images.firmware.size());
    EXPECT_TRUE(firmware == std::string(images.firmware.begin(), images.firmware.end()));
}

TEST(EndToEnd, LinuxToolOnAGivenPortUpdatesATransmitter) {
    const std::string directory = makeTempDir("linux");
    ASSERT_FALSE(directory.empty());
    SimulatedUnit unit(directory, {"--role", "tx", "--revision", "1", "--device", "4",
                                   "--baud", "57600"});
    ASSERT_FALSE(unit.path().empty());
    const std::string transcript = directory + "/tool.out";
    Process tool({TESSARIL_TOOL, "--port", unit.path(), "--baud", "57600"}, "", transcript);
    EXPECT_EQ(tool.wait(420), 0);

    const Expected images = flatImages(1);
    const std::string expected =
        "\n\rYou are about to upload the firmware version 1.0.10\r\nOpening COM";
    const std::string output = readFile(transcript);
    // The COM number a device path gets depends on the machine's serial ports.
    const size_t opened = output.find("....................OK\r\n");
    ASSERT_NE(opened, std::string::npos) << output;
    EXPECT_EQ(output.rfind(expected, 0), 0U) << output;
    EXPECT_EQ(output.substr(opened),
              "....................OK\r\n\r\nSetting baud rate at 57600..........OK\r\n\r\n" +
                  updateTranscript(images,
                                   "Checking firmware version ..............  1.00.09 \r\n"
                                   "Checking fpga version ..................  A7 1.02  device:4\r\n"
                                   "Checking product .......... ENG. SAMPLE detected\r\n"
                                   "TX OK\r\nVelkor 6G SDI EXTENDER TX\r\n>>\r\n") +
                  "\r\n");
    expectImagesReceived(directory, images);
}

TEST(EndToEnd, InteractiveRunWithoutInputEndsInsteadOfWaiting) {
    // No unit anywhere and nobody at the keyboard: the prompts read the end of
    // the input, and the run ends with its message instead of hanging.
    const std::string directory = makeTempDir("noinput");
    ASSERT_FALSE(directory.empty());
    const std::string transcript = directory + "/tool.out";
    Process tool({TESSARIL_TOOL}, "", transcript);
    EXPECT_EQ(tool.wait(400), 255);
    const std::string output = readFile(transcript);
    const std::string end =
        "FAILED\n\r\n\rEnter the COM port number : \r\nERROR: No COM port number was entered."
        "\r\n\r\nPress any key to exit";
    ASSERT_GE(output.size(), end.size()) << output;
    EXPECT_EQ(output.substr(output.size() - end.size()), end);
}

#ifdef TESSARIL_WINDOWS_EXE
TEST(EndToEnd, WindowsToolUnderWineFindsAndUpdatesAReceiver) {
    const std::string directory = makeTempDir("wine");
    ASSERT_FALSE(directory.empty());
    SimulatedUnit unit(directory, {"--role", "rx", "--revision", "2", "--device", "1",
                                   "--baud", "9600"});
    ASSERT_FALSE(unit.path().empty());
    // COM3 is the unit; COM1 and COM2 do not exist.
    const std::string prefix = TESSARIL_WINE_PREFIX;
    ASSERT_EQ(std::system(("'" TESSARIL_SOURCE_DIR "/tests/e2e/wine-com-ports.sh' '" + prefix +
                           "' 3 '" + unit.path() + "'")
                              .c_str()),
              0);
    const std::string transcript = directory + "/tool.out";
    Process tool({"/usr/bin/wine", TESSARIL_WINDOWS_EXE}, "\n", transcript,
                 {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mountmgr.sys=d"});
    EXPECT_EQ(tool.wait(480), 0);
    std::system(("WINEPREFIX='" + prefix + "' wineserver -k >/dev/null 2>&1").c_str());

    const Expected images = flatImages(4);
    const std::string expected =
        "\n\rYou are about to upload the firmware version 1.0.10"
        "\n\r\n\rDetecting COM port and Baud Rate..................OK\r\n"
        "COM PORT Number : 3\r\nBaud rate       : 9600 \r\n\r\n" +
        updateTranscript(images,
                         "Checking firmware version ..............  1.00.09 \r\n"
                         "Checking fpga version ..................  A7 1.02  device:1\r\n"
                         "Checking product .......... RX OK\r\nVelkor 6G SDI EXTENDER RX\r\n>>\r\n") +
        "\r\nPress any key to exit";
    EXPECT_EQ(readFile(transcript), expected);
    expectImagesReceived(directory, images);
}
#endif

}  // namespace
}  // namespace tessaril::test
