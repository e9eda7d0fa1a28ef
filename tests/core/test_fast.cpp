// SPDX-License-Identifier: Apache-2.0
// Fast acknowledgements (--fast): every wait ends once the unit's answer is
// complete and the line is quiet; the usual windows are only the limits.

#include <string>

#include "ToolTest.h"

namespace tessaril::test {
namespace {

using Event = MemoryPlatform::LineEvent;

class Fast : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        machine.modelDriverQueue(4096);  // bytes leave at the line rate, as on a real port
    }
};

// A whole update lasts the bytes' time on the line, the unit's own answer and
// restart times, and little more: no window is waited out.
TEST_F(Fast, WholeUpdateAtTheFloor) {
    sim::UnitConfig config;
    config.rebootSilenceMs = 10000;
    const sim::UnitSim& unit = addUnit(3, config);
    EXPECT_EQ(runUpdateOnPort(3, 115200, true), EXIT_STATUS_SUCCESS);
    EXPECT_NE(machine.console().find("\b\b\b\b100%\r\nChecking firmware version ..............  "
                                     "1.00.10 \r\n\n\r\n\rThe update was successful"),
              std::string::npos);
    ASSERT_EQ(unit.uploads().size(), 2U);
    const uint64_t floor = lineTimeMs(writes()) + config.rebootSilenceMs;
    EXPECT_GE(machine.nowMs(), floor);
    // Seven answers of 20 ms and their quiet gaps of 50 ms, and the restart wait
    // ending on its 3 s read: a few seconds at most.
    EXPECT_LT(machine.nowMs(), floor + 5000) << machine.nowMs() - floor;
}

// Whatever comes right after the awaited text still makes a mismatch.
TEST_F(Fast, TrailingBytesStillMakeAMismatch) {
    sim::UnitConfig config;
    config.fault = sim::Fault::ExtraCrLf;
    config.faultCommand = "%fw -l";
    const sim::UnitSim& unit = addUnit(3, config);
    EXPECT_EQ(runUpdateOnPort(3, 115200, true), EXIT_STATUS_UPDATE_FAILED);
    EXPECT_NE(machine.console().find("Preparing to Upload Programmable Logic ............ "
                                     "FAILED [Unit not ready]\r\n"),
              std::string::npos);
    EXPECT_TRUE(unit.fpgaImage().empty());
}

// A silent unit is still given the whole window, and no more.
TEST_F(Fast, WindowIsTheLimit) {
    sim::UnitConfig config;
    config.fault = sim::Fault::NoReply;
    config.faultCommand = "%fw -l";
    addUnit(3, config);
    EXPECT_EQ(runUpdateOnPort(3, 115200, true), EXIT_STATUS_UPDATE_FAILED);
    // The logic command's "Ready" is awaited 10 s; the queries before it end early.
    uint64_t commandAt = 0;
    for (const Event& write : writes("%%%fw -l")) {
        commandAt = write.atMs;
    }
    EXPECT_LT(commandAt, 1000U);
    EXPECT_GE(machine.nowMs() - commandAt, 10000U);
    EXPECT_LT(machine.nowMs() - commandAt, 10000U + 100U);
}

// After a "Ready" at the console's own slower rate, the unit is left a moment
// to switch to the upload rate before the data comes.
TEST_F(Fast, SettlingPauseBeforeTheUploadRate) {
    sim::UnitConfig config;
    config.consoleBaud = 9600;
    config.rebootSilenceMs = 10000;
    addUnit(3, config);
    EXPECT_EQ(runUpdateOnPort(3, 9600, true), EXIT_STATUS_SUCCESS);
    // The read that brought "Ready" ended one quiet gap (50 ms) after it; the
    // data follows the pause after that.
    uint64_t readyReadStart = 0;
    uint64_t firstDataWrite = 0;
    for (const Event& event : machine.lineEvents()) {
        if (event.kind == Event::Kind::Read && event.bytes == "Ready" && readyReadStart == 0) {
            readyReadStart = event.atMs;
        }
        if (readyReadStart != 0 && event.kind == Event::Kind::Write && event.baud == 115200) {
            firstDataWrite = event.atMs;
            break;
        }
    }
    ASSERT_NE(firstDataWrite, 0U);
    EXPECT_GE(firstDataWrite - readyReadStart, 50U + 100U);
}

// Discovery with fast probes leaves a flooding line within the usual reads'
// limit: three windows of the probe's time-out, as a reply can take no more.
TEST_F(Fast, FloodingLineEndsEachProbeWithinTheUsualLimit) {
    sim::UnitConfig config;
    config.fault = sim::Fault::Flood;
    config.consoleBaud = 1200;
    addUnit(3, config);
    EXPECT_EQ(runUpdateOnPort(3, 0, true), EXIT_STATUS_UPDATE_FAILED);
    uint64_t lineTime = 0;
    for (const int rate : kDiscoveryBaudRates) {
        lineTime += 2 * lineTimeMs(20, static_cast<uint32_t>(rate));
    }
    EXPECT_LE(machine.nowMs(), 12U * 3U * 500U + lineTime + 100U);
}

// A reply in pieces that the usual reads take whole is taken whole here too: a
// pause inside the usual read windows never ends the wait sooner.
TEST_F(Fast, ReplyInPiecesIsWaitedForAsTheUsualReadsWould) {
    struct Case {
        int comNumber;
        uint32_t pauseMs;
    };
    for (const Case c : {Case{3, 300}, Case{5, 450}}) {
        SCOPED_TRACE(c.pauseMs);
        resetToolState();
        machine.clearConsole();
        sim::UnitConfig config;
        config.fault = sim::Fault::PiecewiseReply;
        config.piecePauseMs = c.pauseMs;
        config.rebootSilenceMs = 10000;
        const sim::UnitSim& unit = addUnit(c.comNumber, config);
        EXPECT_EQ(runUpdateOnPort(c.comNumber, 0, true), EXIT_STATUS_SUCCESS) << machine.console();
        EXPECT_EQ(unit.uploads().size(), 2U);
    }
}

}  // namespace
}  // namespace tessaril::test
