// The TessarilUnitSim program on a real pseudo-terminal: started as a child,
// driven through the slave device as the tool would drive a serial port.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Generous: these are real-time exchanges on a machine that may be busy.
constexpr int kPatienceMs = 5000;

struct Child {
    pid_t pid = -1;
    int output = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    std::vector<char*> argv;
    std::string program = TESSARIL_UNIT_SIM_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    return {pid, pipeEnds[0]};
}

// What `fd` gives until `wanted` bytes have come, or the time is up, or the
// other end is gone.
std::string readFrom(int fd, size_t wanted, int timeoutMs) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < wanted) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd pending{fd, POLLIN, 0};
        if (::poll(&pending, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Exit status, or -1 when it has not ended within the time (it is killed then).
int waitForExit(pid_t pid, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

bool setRate(int fd, speed_t speed) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        return false;
    }
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    return ::cfsetispeed(&settings, speed) == 0 && ::cfsetospeed(&settings, speed) == 0 &&
           ::tcsetattr(fd, TCSANOW, &settings) == 0;
}

void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << "write failed";
        pollfd pending{fd, POLLOUT, 0};
        ::poll(&pending, 1, 100);
    }
}

// One running simulator and the tool's end of its line.
class SimProgram : public testing::Test {
  protected:
    void start(const std::vector<std::string>& arguments) {
        child_ = spawn(arguments);
        ASSERT_GT(child_.pid, 0);
        const std::string first = readFrom(child_.output, 1, kPatienceMs);
        std::string line = first;
        while (line.find('\n') == std::string::npos) {
            const std::string more = readFrom(child_.output, 1, kPatienceMs);
            ASSERT_FALSE(more.empty()) << "no first line, got: " << line;
            line += more;
        }
        line = line.substr(0, line.find('\n'));
        ASSERT_EQ(line.rfind("PTY /dev/", 0), 0U) << line;
        slavePath_ = line.substr(4);
    }

    void openLine(const std::string& path, speed_t speed) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd_, 0) << path;
        ASSERT_TRUE(setRate(fd_, speed));
    }

    // Ends the simulator the way an operator does; its exit status.
    int stop() {
        ::kill(child_.pid, SIGTERM);
        const int status = waitForExit(child_.pid, kPatienceMs);
        child_.pid = -1;
        return status;
    }

    void TearDown() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (child_.pid > 0) {
            ::kill(child_.pid, SIGKILL);
            ::waitpid(child_.pid, nullptr, 0);
        }
        if (child_.output >= 0) {
            ::close(child_.output);
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    Child child_;
    std::string slavePath_;
    int fd_ = -1;
    std::string folder_;  // removed at the end, whatever the outcome
};

const std::string kHelpReply =
    "version\n\r   version <no parameters> {Get the current firmware version}\r\n>>";

TEST_F(SimProgram, AnswersTheProbeOnlyAtItsRateAndGarblesReplyReadAtAnother) {
    start({"--baud", "57600", "--reply-delay-ms", "1000"});
    openLine(slavePath_, B57600);

    writeAll(fd_, "%%%help -c version\n\r");
    EXPECT_EQ(readFrom(fd_, kHelpReply.size(), kPatienceMs), kHelpReply);

    // A probe at another rate is noise to the unit: no reply at all.
    ASSERT_TRUE(setRate(fd_, B9600));
    writeAll(fd_, "%%%help -c version\n\r");
    EXPECT_EQ(readFrom(fd_, 1, 1500), "");

    // A reply read at another rate than it was sent at is garbage. The unit
    // judges bytes by the rate in force when it takes them off the line (within
    // a few milliseconds): the rate changes only after that, well before the
    // reply is due.
    ASSERT_TRUE(setRate(fd_, B57600));
    writeAll(fd_, "%%%help -c version\n\r");
    ::usleep(200000);
    ASSERT_TRUE(setRate(fd_, B115200));
    const std::string garbled = readFrom(fd_, kHelpReply.size(), kPatienceMs);
    ASSERT_EQ(garbled.size(), kHelpReply.size());
    for (size_t i = 0; i < garbled.size(); ++i) {
        EXPECT_NE(garbled[i], kHelpReply[i]) << "byte " << i;
    }
    EXPECT_EQ(stop(), 0);
}

std::string sample(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 29 + seed) & 0xFF);
    }
    return bytes;
}

std::string uploadCommand(const char* prefix, const std::string& image) {
    uint32_t sum = 0;
    for (const char c : image) {
        sum += static_cast<unsigned char>(c);
    }
    return std::string(prefix) + std::to_string(0U - sum) + " " + std::to_string(image.size());
}

std::string fileText(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return "<missing>";
    }
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

TEST_F(SimProgram, UploadsLandInTheOutputFolderAndTheUnitRebootsAtItsRate) {
    char folderTemplate[] = "/tmp/tessaril-sim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    folder_ = folder;
    const std::string link = folder + "/unit";
    start({"--baud", "9600", "--reboot-silence-ms", "300", "--out-dir", folder, "--link", link});
    openLine(link, B9600);  // through the link, as an operator would name it

    const std::string logic = sample(70000, 3);
    const std::string logicCommand = uploadCommand("%fw -l ", logic);
    writeAll(fd_, "%%" + logicCommand + "\n\r");
    EXPECT_EQ(readFrom(fd_, 5, kPatienceMs), "Ready");
    ASSERT_TRUE(setRate(fd_, B115200));
    writeAll(fd_, logic);
    EXPECT_EQ(readFrom(fd_, 7, kPatienceMs), "SUCCESS");
    EXPECT_EQ(fileText(folder + "/fpga.bin"), logic);

    const std::string firmware = sample(20000, 77);
    const std::string firmwareCommand = uploadCommand("%fw -h ", firmware);
    writeAll(fd_, "%%" + firmwareCommand + "\n\r");
    EXPECT_EQ(readFrom(fd_, 5, kPatienceMs), "Ready");
    writeAll(fd_, firmware);
    EXPECT_EQ(readFrom(fd_, 7, kPatienceMs), "SUCCESS");
    EXPECT_EQ(fileText(folder + "/firmware.bin"), firmware);

    ASSERT_TRUE(setRate(fd_, B9600));
    const std::string startup = readFrom(fd_, 200, 3000);
    ASSERT_GE(startup.size(), 3U);
    EXPECT_EQ(startup.front(), '[');
    EXPECT_EQ(startup.substr(startup.size() - 2), ">>");

    EXPECT_EQ(fileText(folder + "/commands.log"),
              "9600\t" + logicCommand + "\n115200\t" + firmwareCommand + "\n");
    EXPECT_EQ(stop(), 0);
    struct stat status {};
    EXPECT_NE(::lstat(link.c_str(), &status), 0) << "the link outlived the simulator";
}

TEST_F(SimProgram, HangUpDropsTheLineAndEndsTheProgram) {
    start({"--fault", "hang-up-mid-transfer"});
    openLine(slavePath_, B115200);
    const std::string image = sample(4000, 1);
    writeAll(fd_, "%%" + uploadCommand("%fw -l ", image) + "\n\r");
    EXPECT_EQ(readFrom(fd_, 5, kPatienceMs), "Ready");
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
    EXPECT_EQ(waitForExit(child_.pid, kPatienceMs), 0);
    child_.pid = -1;
}

TEST_F(SimProgram, BadOptionsEndWithUsageAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--fault", "bogus"}, {"--baud", "1234"},         {"--role", "tx", "--revision", "3"},
        {"--role", "xx"},     {"--reply-delay-ms", "-1"}, {"--frobnicate", "1"},
        {"--device"},
    };
    for (const auto& arguments : cases) {
        const Child child = spawn(arguments);
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(readFrom(child.output, 1, kPatienceMs), "") << arguments[0];
        EXPECT_EQ(waitForExit(child.pid, kPatienceMs), 2) << arguments[0];
        ::close(child.output);
    }
}

}  // namespace
