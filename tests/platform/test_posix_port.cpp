// SPDX-License-Identifier: Apache-2.0
// The Linux serial port on real pseudo-terminals: the tool's side is the slave,
// the test plays the unit on the master.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "ToolTest.h"
#include "platform/PosixErrors.h"
#include "sim/PtyLine.h"

namespace tessaril::test {
namespace {

using Clock = std::chrono::steady_clock;

class PosixPort : public ::testing::Test {
  protected:
    void SetUp() override {
        installPlatform(nullptr);
        resetToolState();
        std::string error;
        ASSERT_TRUE(line.open(error)) << error;
        slavePath = line.slavePath();
        port = platform().portNumberForDevice(slavePath);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        resetToolState();
        line.close();
    }

    void unitSends(const std::string& text) {
        ASSERT_EQ(line.write(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                  static_cast<ssize_t>(text.size()));
    }

    std::string unitReceives(size_t count) {
        std::string text(count, '\0');
        size_t got = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (got < count && Clock::now() < deadline) {
            line.wait(50, false);
            const ssize_t n = line.read(reinterpret_cast<uint8_t*>(&text[got]), count - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            }
        }
        text.resize(got);
        return text;
    }

    // The unit's end; the line is raw, and the unit holds the tool's device
    // open too, as the simulator does.
    sim::PtyLine line;
    std::string slavePath;
    int port = 0;
};

TEST_F(PosixPort, ReadLastsItsTimeoutAndKeepsEverythingThatCame) {
    ComPortAPI_SetHardwareFlowControl(0);  // a pseudo-terminal has no CTS
    ASSERT_EQ(ComPortAPI_OpenCOM(port), 1);
    ASSERT_EQ(ComPortAPI_SetReadingTimeoutInMs(300), 1);
    char buffer[64] = {};
    uint32_t got = 0;

    auto start = Clock::now();
    EXPECT_EQ(ComPortAPI_ReadCOM(buffer, sizeof(buffer) - 1, &got), 1);
    const auto silentMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(got, 0U);
    EXPECT_GE(silentMs, 299);  // never returns early

    // Pieces with pauses shorter than the time-out: one read takes them all.
    std::thread unit([this] {
        unitSends("Rea");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        unitSends("dy");
    });
    start = Clock::now();
    EXPECT_EQ(ComPortAPI_ReadCOM(buffer, sizeof(buffer) - 1, &got), 1);
    const auto piecesMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    unit.join();
    EXPECT_EQ(std::string(buffer, got), "Ready");
    EXPECT_GE(piecesMs, 299);  // a reply is read whole: the read lasts its time-out
    std::printf("[ figures  ] silent read of 300 ms took %lld ms; read with a reply %lld ms\n",
                static_cast<long long>(silentMs), static_cast<long long>(piecesMs));

    // A read returns at once when its count has come.
    unitSends("0123456789");
    start = Clock::now();
    EXPECT_EQ(ComPortAPI_ReadCOM(buffer, 4, &got), 1);
    EXPECT_EQ(std::string(buffer, got), "0123");
}

TEST_F(PosixPort, WritesAndRatesReachTheOtherSide) {
    ComPortAPI_SetHardwareFlowControl(0);
    ComPortAPI_SetBaudRate(57600);
    ASSERT_EQ(ComPortAPI_OpenCOM(port), 1);
    termios seen{};
    ASSERT_TRUE(line.lineSettings(seen));
    EXPECT_EQ(::cfgetospeed(&seen), static_cast<speed_t>(B57600));
    EXPECT_EQ(seen.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(seen.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0U);

    ASSERT_EQ(ComPortAPI_SetBaudRate(115200), 1);
    ASSERT_TRUE(line.lineSettings(seen));
    EXPECT_EQ(::cfgetospeed(&seen), static_cast<speed_t>(B115200));
    EXPECT_EQ(ComPortAPI_SetBaudRate(12345), 0);  // no such rate on this driver

    ASSERT_EQ(allocateSharedBuffers(), 1);
    EXPECT_EQ(sendCommand("%fw -v", 0, 0, nullptr), 1);
    EXPECT_EQ(unitReceives(10), "%%%fw -v\n\r");
}

TEST_F(PosixPort, OpenIsExclusiveAndReleasedOnClose) {
    ComPortAPI_SetHardwareFlowControl(0);
    ASSERT_EQ(ComPortAPI_OpenCOM(port), 1);
    const PortHandle first = g_hCOM;
    // A second open, as another instance of the tool would make, is refused.
    EXPECT_EQ(platform().openPort(port), kNoPort);
    const auto ports = platform().listPorts();
    for (const auto& status : ports) {
        if (status.device == slavePath) {
            EXPECT_EQ(status.state, PortStatus::State::Busy);
        }
    }
    EXPECT_EQ(first, g_hCOM);
    ComPortAPI_CloseCOM();

    // The exclusive flag is gone with the close: the device opens again.
    const int plain = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(plain, 0);
    int exclusive = -1;
    ASSERT_EQ(::ioctl(plain, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(plain);
    EXPECT_EQ(ComPortAPI_OpenCOM(port), 1);
}

TEST_F(PosixPort, VanishedLineFailsReadsAndWrites) {
    ComPortAPI_SetHardwareFlowControl(0);
    ASSERT_EQ(ComPortAPI_OpenCOM(port), 1);
    ComPortAPI_SetReadingTimeoutInMs(2000);
    line.close();
    char buffer[16];
    uint32_t count = 0;
    const auto start = Clock::now();
    EXPECT_EQ(ComPortAPI_ReadCOM(buffer, sizeof(buffer), &count), 0);
    // Named as lost, found at once rather than after the read's time-out.
    EXPECT_EQ(ComPortAPI_LastError(), PortError::Lost);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(ComPortAPI_WriteCOM("x", 1, &count), 0);
}

// A device keeps its number once it is gone: only a look at the device tells
// that it has been unplugged.
TEST_F(PosixPort, APortIsThereUntilItsDeviceGoes) {
    EXPECT_TRUE(platform().portIsThere(port));
    line.close();
    EXPECT_FALSE(platform().portIsThere(port));
    EXPECT_EQ(platform().portNumberForDevice(slavePath), port);
    EXPECT_FALSE(platform().portIsThere(0));
}

// A USB adapter pulled out mid-transfer: its driver says ENODEV (or EPERM once
// its transfers are stopped) in the moment before the line is hung up, and EIO
// after. Either way, on a port
// already open, it is the lost port; only an open tells a missing one.
TEST(PosixErrors, ADeviceGoneFromAnOpenPortIsLost) {
    struct Case {
        int error;
        PortError opening;
        PortError transferring;
    };
    const Case cases[] = {
        {EIO, PortError::Lost, PortError::Lost},
        {ENODEV, PortError::Missing, PortError::Lost},
        {ENXIO, PortError::Missing, PortError::Lost},
        {ENOENT, PortError::Missing, PortError::Lost},
        {EBUSY, PortError::Busy, PortError::Busy},
        {EPERM, PortError::PermissionDenied, PortError::Lost},
        {EACCES, PortError::PermissionDenied, PortError::PermissionDenied},
        {ENOTTY, PortError::NotSerial, PortError::NotSerial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        EXPECT_EQ(posixPortError(c.error), c.opening);
        EXPECT_EQ(posixTransferError(c.error), c.transferring);
    }
}

// A far end that takes nothing more: the write gives up once no byte has gone
// for the write time-out, named as a stall.
TEST_F(PosixPort, WriteWithoutProgressEndsAsAStall) {
    g_cto.WriteTotalTimeoutConstant = 300;  // the run's 60 s, shortened for the test
    ComPortAPI_SetHardwareFlowControl(0);
    ASSERT_EQ(ComPortAPI_OpenCOM(port), 1);
    const std::string block(1 << 20, 'x');  // far more than the line's buffers hold
    uint32_t written = 0;
    const auto start = Clock::now();
    EXPECT_EQ(ComPortAPI_WriteCOM(block.data(), static_cast<int>(block.size()), &written), 0);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(ComPortAPI_LastError(), PortError::Stalled);
    EXPECT_GT(written, 0U);
    EXPECT_LT(written, block.size());
    EXPECT_GE(tookMs, 299);
    EXPECT_LT(tookMs, 5000);
}

// The line settings the port cannot carry out are refused, never dropped;
// those it can are applied as asked.
TEST_F(PosixPort, LineSettingsAreHonouredOrRefused) {
    ComPortAPI_SetHardwareFlowControl(0);
    ASSERT_EQ(ComPortAPI_OpenCOM(port), 1);
    ComPortDcb dcb = g_dcb;
    dcb.StopBits = 2;  // two
    dcb.fOutX = 1;     // XON/XOFF on output
    ASSERT_TRUE(platform().applyLineSettings(g_hCOM, dcb));
    termios seen{};
    ASSERT_TRUE(line.lineSettings(seen));
    EXPECT_EQ(seen.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8 | CSTOPB));
    EXPECT_NE(seen.c_iflag & IXON, 0U);

    struct Refused {
        const char* name;
        void (*change)(ComPortDcb&);
    };
    const Refused refused[] = {
        {"mark parity", [](ComPortDcb& d) { d.Parity = 3; }},
        {"1.5 stop bits", [](ComPortDcb& d) { d.StopBits = 1; }},
        {"4 data bits", [](ComPortDcb& d) { d.ByteSize = 4; }},
        {"DSR flow control", [](ComPortDcb& d) { d.fOutxDsrFlow = 1; }},
        {"RTS handshake", [](ComPortDcb& d) { d.fRtsControl = 2; }},
        {"NUL stripping", [](ComPortDcb& d) { d.fNull = 1; }},
        // A pseudo-terminal always runs 8 bits without parity: told otherwise,
        // it says yes and does not; the read-back finds out.
        {"7 bits, even parity",
         [](ComPortDcb& d) {
             d.ByteSize = 7;
             d.Parity = 2;
         }},
    };
    for (const Refused& r : refused) {
        ComPortDcb changed = g_dcb;
        r.change(changed);
        EXPECT_FALSE(platform().applyLineSettings(g_hCOM, changed)) << r.name;
    }
}

// Ctrl-C wakes a read at once, however long its time-out; a first one during a
// transfer does not.
TEST_F(PosixPort, InterruptionEndsAWaitAtOnce) {
    nativePlatform().watchInterruptions();
    ComPortAPI_SetHardwareFlowControl(0);
    ASSERT_EQ(ComPortAPI_OpenCOM(port), 1);
    ASSERT_EQ(ComPortAPI_SetReadingTimeoutInMs(10000), 1);
    std::thread operatorPresses([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(::getpid(), SIGINT);
    });
    char buffer[16];
    uint32_t count = 0;
    const auto start = Clock::now();
    EXPECT_EQ(ComPortAPI_ReadCOM(buffer, sizeof(buffer), &count), 0);
    operatorPresses.join();
    EXPECT_EQ(ComPortAPI_LastError(), PortError::Interrupted);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
    resetInterruptions();

    // During a transfer the first one only counts; the read runs its course.
    setTransferUnderWay(true);
    ASSERT_EQ(ComPortAPI_SetReadingTimeoutInMs(500), 1);
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(ComPortAPI_ReadCOM(buffer, sizeof(buffer), &count), 1);
    EXPECT_EQ(interruptionCount(), 1);
    setTransferUnderWay(false);
    EXPECT_EQ(interruptionCount(), 0);  // answered with a warning: it does not stop what follows
}

TEST(PosixPortNames, MissingDeviceNamesNoPort) {
    EXPECT_EQ(nativePlatform().portNumberForDevice("/dev/no-such-tty"), 0);
    EXPECT_EQ(nativePlatform().portNumberForDevice("123456789"), 0);
    EXPECT_EQ(nativePlatform().portNumberForDevice("7"), 7);
}

}  // namespace
}  // namespace tessaril::test
