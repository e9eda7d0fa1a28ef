// SPDX-License-Identifier: Apache-2.0
// The TessarilUnitSim program on a real pseudo-terminal: started as a child,
// driven through the slave device as the tool would drive a serial port.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HexText.h"
#include "SimProcess.h"
#include "TestIo.h"
#include "UnitCommands.h"
#include "platform/TermiosSpeeds.h"

namespace tessaril::test {
namespace {

// Generous: these are real-time exchanges on a machine that may be busy.
constexpr int kPatienceMs = 5000;

bool setRate(int fd, uint32_t baud) {
    speed_t speed = B0;
    termios settings{};
    if (!termiosSpeedOfBaud(baud, speed) || ::tcgetattr(fd, &settings) != 0) {
        return false;
    }
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    return ::cfsetispeed(&settings, speed) == 0 && ::cfsetospeed(&settings, speed) == 0 &&
           ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

// Writes as much of `bytes` as the line takes, until it has taken nothing for
// `quietMs`: the count written.
size_t writeWhileTaken(int fd, const std::string& bytes, int quietMs) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        pollfd room{fd, POLLOUT, 0};
        if (n < 0 && errno != EAGAIN) {
            break;
        }
        if (::poll(&room, 1, quietMs) == 0) {
            break;
        }
    }
    return done;
}

// Writes all of `bytes`; a line that takes nothing for the test's patience
// fails the test instead of holding it.
void writeAll(int fd, const std::string& bytes) {
    ASSERT_EQ(writeWhileTaken(fd, bytes, kPatienceMs), bytes.size()) << "the line took no more";
}

std::string text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// One running simulator and the tool's end of its line.
class SimProgram : public testing::Test {
  protected:
    void start(const std::vector<std::string>& arguments) {
        sim_ = std::make_unique<SimProcess>(arguments);
        ASSERT_TRUE(sim_->started());
        slavePath_ = sim_->waitForPty(kPatienceMs);
        ASSERT_EQ(slavePath_.rfind("/dev/", 0), 0U) << "first line: " << sim_->said();
    }

    void openLine(const std::string& path, uint32_t baud) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd_, 0) << path;
        ASSERT_TRUE(setRate(fd_, baud));
    }

    // Ends the simulator the way an operator does; its exit status.
    int stop() { return sim_->stop(kPatienceMs); }

    void TearDown() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    std::unique_ptr<SimProcess> sim_;  // stopped, if still running, with the fixture
    std::string slavePath_;
    int fd_ = -1;
};

const std::string kHelpReply =
    "version\n\r   version <no parameters> {Get the current firmware version}\r\n>>";

TEST_F(SimProgram, AnswersTheProbeOnlyAtItsRateAndGarblesReplyReadAtAnother) {
    start({"--baud", "57600", "--reply-delay-ms", "1000"});
    openLine(slavePath_, 57600);

    writeAll(fd_, "%%%help -c version\n\r");
    EXPECT_EQ(readUpTo(fd_, kHelpReply.size(), kPatienceMs), kHelpReply);

    // A probe at another rate is noise to the unit: no reply at all.
    ASSERT_TRUE(setRate(fd_, 9600));
    writeAll(fd_, "%%%help -c version\n\r");
    EXPECT_EQ(readUpTo(fd_, 1, 1500), "");

    // A reply read at another rate than it was sent at is garbage. The unit
    // judges bytes by the rate in force when it takes them off the line (within
    // a few milliseconds): the rate changes only after that, well before the
    // reply is due.
    ASSERT_TRUE(setRate(fd_, 57600));
    writeAll(fd_, "%%%help -c version\n\r");
    ::usleep(200000);
    ASSERT_TRUE(setRate(fd_, 115200));
    const std::string garbled = readUpTo(fd_, kHelpReply.size(), kPatienceMs);
    ASSERT_EQ(garbled.size(), kHelpReply.size());
    for (size_t i = 0; i < garbled.size(); ++i) {
        EXPECT_NE(garbled[i], kHelpReply[i]) << "byte " << i;
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(SimProgram, UploadsLandInTheOutputFolderAndTheUnitRebootsAtItsRateOnTheNewFirmware) {
    const TempDir folder("sim-test");
    ASSERT_FALSE(folder.path().empty());
    const std::string link = folder.file("unit");
    start({"--baud", "9600", "--reboot-silence-ms", "300", "--out-dir", folder.path(), "--link",
           link, "--fw-version-after-update", "1.0.99"});
    openLine(link, 9600);  // through the link, as an operator would name it

    const std::vector<uint8_t> logic = patternBytes(70000, 3);
    const std::string logicCommand = uploadCommand("%fw -l ", logic);
    writeAll(fd_, "%%" + logicCommand + "\n\r");
    EXPECT_EQ(readUpTo(fd_, 5, kPatienceMs), "Ready");
    ASSERT_TRUE(setRate(fd_, 115200));
    writeAll(fd_, text(logic));
    EXPECT_EQ(readUpTo(fd_, 7, kPatienceMs), "SUCCESS");
    EXPECT_EQ(readFile(folder.file("fpga.bin")), text(logic));

    const std::vector<uint8_t> firmware = patternBytes(20000, 77);
    const std::string firmwareCommand = uploadCommand("%fw -h ", firmware);
    writeAll(fd_, "%%" + firmwareCommand + "\n\r");
    EXPECT_EQ(readUpTo(fd_, 5, kPatienceMs), "Ready");
    writeAll(fd_, text(firmware));
    EXPECT_EQ(readUpTo(fd_, 7, kPatienceMs), "SUCCESS");
    EXPECT_EQ(readFile(folder.file("firmware.bin")), text(firmware));

    ASSERT_TRUE(setRate(fd_, 9600));
    const std::string startup = readUpTo(fd_, 200, 3000);
    ASSERT_GE(startup.size(), 3U);
    EXPECT_EQ(startup.front(), '[');
    EXPECT_EQ(startup.substr(startup.size() - 2), ">>");

    // Restarted on the uploaded firmware, which reports the version it was given.
    const std::string version = "1.0.99 A7 1.2 4\r\n>>";
    writeAll(fd_, "%%%fw -v\n\r");
    EXPECT_EQ(readUpTo(fd_, version.size(), kPatienceMs), version);

    EXPECT_EQ(readFile(folder.file("commands.log")),
              "9600\t" + logicCommand + "\n115200\t" + firmwareCommand + "\n9600\t%fw -v\n");
    EXPECT_EQ(stop(), 0);
    struct stat status {};
    EXPECT_NE(::lstat(link.c_str(), &status), 0) << "the link outlived the simulator";
}

TEST_F(SimProgram, HangUpDropsTheLineAndEndsTheProgram) {
    start({"--fault", "hang-up-mid-transfer"});
    openLine(slavePath_, 115200);
    const std::vector<uint8_t> bytes = patternBytes(4000, 1);
    const std::string image = text(bytes);
    writeAll(fd_, "%%" + uploadCommand("%fw -l ", bytes) + "\n\r");
    EXPECT_EQ(readUpTo(fd_, 5, kPatienceMs), "Ready");
    // The line may drop while this is still being written: stop at the first error.
    for (size_t done = 0; done < image.size();) {
        const ssize_t n = ::write(fd_, image.data() + done, image.size() - done);
        if (n < 0 && errno != EAGAIN) {
            break;
        }
        if (n < 0) {
            pollfd room{fd_, POLLOUT, 0};
            ::poll(&room, 1, 100);
            continue;
        }
        done += static_cast<size_t>(n);
    }

    // The line drops: the tool's side reads end of file or an error.
    pollfd pending{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, kPatienceMs), 1);
    EXPECT_NE(pending.revents & (POLLHUP | POLLERR), 0);
    char byte = 0;
    EXPECT_LE(::read(fd_, &byte, 1), 0);
    EXPECT_EQ(sim_->wait(kPatienceMs), 0);
}

TEST_F(SimProgram, AtTheLineRateBytesTakeTheirLineTimeBothWays) {
    using Clock = std::chrono::steady_clock;
    start({"--line-rate", "--baud", "1200"});
    openLine(slavePath_, 1200);

    // 74 bytes from the unit at 1200 baud: 617 ms from the first to the last.
    writeAll(fd_, "%%%help -c version\n\r");
    const std::string first = readUpTo(fd_, 1, kPatienceMs);
    const auto firstByte = Clock::now();
    const std::string rest = readUpTo(fd_, kHelpReply.size() - 1, kPatienceMs);
    EXPECT_EQ(first + rest, kHelpReply);
    EXPECT_GE(Clock::now() - firstByte, std::chrono::milliseconds(500));

    // 46,080 bytes to the unit at 115200 baud: 4 s on the line, however fast
    // the pseudo-terminal would carry them.
    const std::vector<uint8_t> image = patternBytes(46080, 9);
    writeAll(fd_, "%%" + uploadCommand("%fw -l ", image) + "\n\r");
    EXPECT_EQ(readUpTo(fd_, 5, kPatienceMs), "Ready");
    ASSERT_TRUE(setRate(fd_, 115200));
    const auto sent = Clock::now();
    writeAll(fd_, text(image));
    EXPECT_EQ(readUpTo(fd_, 7, 4000 + kPatienceMs), "SUCCESS");
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(3900));
    EXPECT_EQ(stop(), 0);
}

TEST_F(SimProgram, StallMidTransferLeavesTheToolsBytesOnTheLine) {
    const TempDir folder("sim-test");
    ASSERT_FALSE(folder.path().empty());
    start({"--fault", "stall-mid-transfer", "--out-dir", folder.path()});
    openLine(slavePath_, 115200);
    // Larger than any pseudo-terminal's buffers twice over: the unit stops
    // taking data at half, and the rest can find no room.
    const std::vector<uint8_t> image = patternBytes(400000, 4);
    writeAll(fd_, "%%" + uploadCommand("%fw -l ", image) + "\n\r");
    EXPECT_EQ(readUpTo(fd_, 5, kPatienceMs), "Ready");

    EXPECT_LT(writeWhileTaken(fd_, text(image), 2000), image.size());
    EXPECT_EQ(readUpTo(fd_, 1, 500), "") << "the unit answered an image it did not take";
    const std::string events = readFile(folder.file("events.log"));
    EXPECT_NE(events.find("\tstalled after 200028 bytes\n"), std::string::npos) << events;
    EXPECT_EQ(stop(), 0);
}

// A hostile unit: its model token carries the escapes it was given as bytes,
// ESC, CR and bytes past ASCII included, and the rest of the reply stays as it was.
TEST_F(SimProgram, ModelTokenCarriesTheEscapedBytes) {
    start({"--model", "\\e[2J\\x1B]0;\\r\\xff\\\\"});
    openLine(slavePath_, 115200);
    writeAll(fd_, "%%%fw -v\n\r");
    const std::string version = "1.0.9 \x1b[2J\x1b]0;\r\xff\\ 1.2 4\r\n>>";
    EXPECT_EQ(readUpTo(fd_, version.size(), kPatienceMs), version);
    EXPECT_EQ(stop(), 0);
}

TEST_F(SimProgram, BadOptionsEndWithUsageAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--fault", "bogus"}, {"--baud", "1234"},         {"--role", "tx", "--revision", "3"},
        {"--role", "xx"},     {"--reply-delay-ms", "-1"}, {"--frobnicate", "1"},
        {"--device"},         {"--model", "\\x4"},        {"--identity", "\\xg0"},
    };
    for (const auto& arguments : cases) {
        SimProcess sim(arguments);
        ASSERT_TRUE(sim.started());
        // Nothing on its output, not even a line: the usage goes to standard error.
        EXPECT_EQ(sim.waitForPty(kPatienceMs), "") << arguments[0];
        EXPECT_EQ(sim.said(), "") << arguments[0];
        EXPECT_EQ(sim.wait(kPatienceMs), 2) << arguments[0];
    }
}

}  // namespace
}  // namespace tessaril::test
