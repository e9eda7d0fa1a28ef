// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "ToolTest.h"

namespace tessaril::test {
namespace {

constexpr const char* kProbe = "%%%help -c version\n\r";

class Discovery : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_EQ(allocateSharedBuffers(), 1);
    }

    // Probes written at each rate, in order.
    std::vector<uint32_t> probeRates() const {
        std::vector<uint32_t> rates;
        for (const auto& write : writes()) {
            if (write.bytes == kProbe) {
                rates.push_back(write.baud);
            }
        }
        return rates;
    }
};

TEST_F(Discovery, FindsTheUnitAt9600OnCom3) {
    machine.attachSilentPort(2);
    sim::UnitSim& unit = addUnit(3, 9600);
    ASSERT_EQ(detectComPortAndBaudrate(), 1);
    EXPECT_EQ(gComPortNumber, 3);
    EXPECT_EQ(gBaudRate, 9600);
    EXPECT_TRUE(machine.portOpen());
    EXPECT_EQ(machine.appliedLineSettings().BaudRate, 9600U);
    // Every rate twice on the silent COM2, then a failed pair at 115200 on COM3.
    const std::vector<uint32_t> expected = {115200, 115200, 9600, 9600, 57600,  57600,  4800, 4800,
                                            2400,   2400,   1200, 1200, 115200, 115200, 9600};
    EXPECT_EQ(probeRates(), expected);
    EXPECT_EQ(unit.commands().size(), 1U);
    EXPECT_EQ(machine.console(), "");
    // Each silent probe costs one 500 ms read; the answered one two. Each waits
    // first for its 20 bytes to leave at the rate tried.
    uint64_t lineTime = 0;
    for (const uint32_t rate : expected) {
        lineTime += lineTimeMs(20, rate);
    }
    EXPECT_EQ(machine.nowMs(), 14U * 500 + 2 * 500 + lineTime);
}

TEST_F(Discovery, HeldPortIsSkippedSilently) {
    machine.holdPort(1);
    addUnit(2, 115200);
    ASSERT_EQ(detectComPortAndBaudrate(), 1);
    EXPECT_EQ(gComPortNumber, 2);
    EXPECT_EQ(gBaudRate, 115200);
    EXPECT_EQ(machine.console(), "");
}

TEST_F(Discovery, SecondProbeFindsAUnitThatMissedTheFirst) {
    sim::UnitConfig config;
    config.deafCommands = 1;  // its console still waking up
    addUnit(1, config);
    ASSERT_EQ(detectComPortAndBaudrate(), 1);
    EXPECT_EQ(gBaudRate, 115200);
    EXPECT_EQ(probeRates(), (std::vector<uint32_t>{115200, 115200}));
}

TEST_F(Discovery, LateUnitIsNotFound) {
    // A unit that answers after the time-out misses the first probe, and its
    // late reply spoils the second.
    addUnit(1, 115200, sim::Fault::LateReply);
    EXPECT_EQ(detectComPortAndBaudrate(), 0);
    EXPECT_FALSE(machine.portOpen());
}

TEST_F(Discovery, NoPortsAtAll) {
    EXPECT_EQ(detectComPortAndBaudrate(), 0);
    EXPECT_EQ(gComPortNumber, 0);
    EXPECT_EQ(gBaudRate, 0);
    EXPECT_EQ(machine.calls("openPort"), 32);
    EXPECT_EQ(machine.console(), "");
}

TEST_F(Discovery, WrongReplyIsNotAUnit) {
    machine.attachSilentPort(32);
    addUnit(1, 57600, sim::Fault::ExtraCrLf);
    EXPECT_EQ(detectComPortAndBaudrate(), 0);
    EXPECT_FALSE(machine.portOpen());
    // COM32 opened at every rate: it is the last port tried, at the last rate.
    EXPECT_EQ(gComPortNumber, 32);
    EXPECT_EQ(gBaudRate, 1200);
    EXPECT_EQ(probeRates().size(), 24U);
}

}  // namespace
}  // namespace tessaril::test
