// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "ToolTest.h"

namespace tessaril::test {
namespace {

// Covers one exchange with the unit: sendCommand frames a text line, sendData sends a block in
// pieces under a percentage display, and either can then collect a reply and compare it with the
// expected text. Replies are gathered by reads that each last the whole time-out, until one brings
// nothing or a limit is reached, so timing is part of what is tested. Both give 1 on success and 0
// on a failed write or a mismatch. The shared buffers must be allocated before any exchange.
constexpr const char* kProbeReply =
    "version\n\r   version <no parameters> {Get the current firmware version}\r\n>>";

class Exchange : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        // A failed ASSERT in SetUp keeps the test body from running, so no exchange starts without
        // its buffers.
        ASSERT_EQ(allocateSharedBuffers(), 1);
    }
};

TEST_F(Exchange, CommandFraming) {
    openUnit(1);
    EXPECT_EQ(sendCommand("%fw -v", 0, 0, nullptr), 1);
    // The second argument decides the prefix: 0 puts "%%" in front, 1 sends the text as it is. The
    // closing "\n\r" is added either way, so the first line is 2 + 6 + 2 = 10 bytes.
    EXPECT_EQ(sendCommand("%fw -v", 1, 0, nullptr), 1);
    const auto sent = writes();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].bytes, "%%%fw -v\n\r");
    EXPECT_EQ(sent[1].bytes, "%fw -v\n\r");
    EXPECT_EQ(sent[0].bytes.size(), 10U);
    // Nothing is read when no reply is expected.
    EXPECT_EQ(machine.calls("read"), 0);
}

TEST_F(Exchange, ReplyJudgedWholeAndExactly) {
    struct Case {
        sim::Fault fault;
        int result;
    };
    const Case cases[] = {
        {sim::Fault::None, 1},
        {sim::Fault::PiecewiseReply, 1},  // pauses shorter than the
                                          // time-out: one reply
        {sim::Fault::ExtraCrLf, 0},
        {sim::Fault::NulInReply, 0},
        {sim::Fault::NoReply, 0},
        {sim::Fault::LateReply, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // Each case starts from fresh tool state, which is why the buffers are allocated again on
        // the next line.
        resetToolState();
        ASSERT_EQ(allocateSharedBuffers(), 1);
        openUnit(1, c.fault);
        EXPECT_EQ(sendCommand("%help -c version", 0, 1, kProbeReply), c.result);
        // A command whose reply does not match says nothing; reporting is left to the caller,
        // unlike in sendData.
        EXPECT_EQ(machine.console(), "");
    }
}

TEST_F(Exchange, ReplyCostsTwoWholeReads) {
    openUnit(1);
    ComPortAPI_SetReadingTimeoutInMs(10000);
    const uint64_t before = machine.nowMs();
    EXPECT_EQ(sendCommand("%help -c version", 0, 1, kProbeReply), 1);
    // The window opens once the 20 bytes of the line have left.
    EXPECT_EQ(machine.nowMs() - before, 20000U + lineTimeMs(20, 115200));
    // The first read brings the reply and the second, empty one shows that it is complete: 2 x
    // 10000 ms.
    EXPECT_EQ(machine.calls("read"), 2);
}

TEST_F(Exchange, EndlessFloodEndsWithAMismatch) {
    // This line never falls silent, so the empty read that normally ends a collection does not
    // come.
    openUnit(1, sim::Fault::Flood);
    ComPortAPI_SetReadingTimeoutInMs(1000);
    EXPECT_EQ(sendCommand("%fw -p", 0, 1, "Velkor 6G SDI EXTENDER TX\r\n>>"), 0);
    // The collection stopped once the accumulator was full, not at the end of time.
    EXPECT_LT(machine.calls("read"), 200);
    EXPECT_EQ(sendData(reinterpret_cast<const uint8_t*>("x"), 1, 1, "SUCCESS"), 0);
}

TEST_F(Exchange, FailedWriteIsReported) {
    // No port is open in this test, so the write itself fails.
    EXPECT_EQ(sendCommand("%fw -v", 0, 1, "x"), 0);
    EXPECT_EQ(machine.console(), "\r\nError occurred when sending data !\r\n");
    machine.clearConsole();
    const uint8_t block[4] = {1, 2, 3, 4};
    EXPECT_EQ(sendData(block, 4, 1, "SUCCESS"), 0);
    EXPECT_EQ(machine.console(), "1%");  // a failed block write says nothing more
}

TEST_F(Exchange, BlocksGoOutInPiecesUnderThePercentageDisplay) {
    machine.attachSilentPort(2);
    ASSERT_EQ(ComPortAPI_OpenCOM(2), 1);
    struct Case {
        int length;
        std::vector<size_t> writeSizes;
        std::string display;
    };
    // The percentage is bytes sent x 100 / length, rounded down, shown after each piece: for 30721
    // bytes, 10240 gives 33 and 30720 gives 99, and only the last byte brings 100. The opening
    // "1%" is fixed and stays alone when there is nothing to send. The final "100%" is preceded by
    // three backspaces even when it follows the two characters of "1%".
    const Case cases[] = {
        {0, {}, "1%"},
        {1, {1}, "1%\b\b\b100%"},
        {10240, {10240}, "1%\b\b\b100%"},
        {10241, {10240, 1}, "1%\b\b99%\b\b\b100%"},
        {30721, {10240, 10240, 10240, 1}, "1%\b\b33%\b\b\b66%\b\b\b99%\b\b\b100%"},
        {102400, std::vector<size_t>(10, 10240),
         "1%\b\b10%\b\b\b20%\b\b\b30%\b\b\b40%\b\b\b50%\b\b\b60%\b\b\b70%\b\b\b80%\b\b\b90%"
         "\b\b\b100%"},
    };
    std::vector<uint8_t> data(102400, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        machine.clearConsole();
        const size_t writesBefore = writes().size();
        EXPECT_EQ(sendData(data.data(), c.length, 0, nullptr), 1);
        EXPECT_EQ(machine.console(), c.display);
        const auto sent = writes();
        std::vector<size_t> sizes;
        for (size_t i = writesBefore; i < sent.size(); ++i) {
            sizes.push_back(sent[i].bytes.size());
        }
        EXPECT_EQ(sizes, c.writeSizes);
    }
    EXPECT_EQ(machine.calls("read"), 0);
}

TEST_F(Exchange, LargeBlockShowsZeroPercentFirst) {
    machine.attachSilentPort(2);
    ASSERT_EQ(ComPortAPI_OpenCOM(2), 1);
    // One byte more than 200 full pieces, so two pieces are still just under one percent: 20480 x
    // 100 / 2048001 rounds down to 0. The display therefore drops from the fixed 1% to 0% twice
    // before it climbs.
    std::vector<uint8_t> data(2048001, 0);
    EXPECT_EQ(sendData(data.data(), static_cast<int>(data.size()), 0, nullptr), 1);
    // rfind with position 0 tests the start of the text only.
    EXPECT_EQ(machine.console().rfind("1%\b\b0%\b\b0%\b\b1%\b\b1%", 0), 0U);
}

TEST_F(Exchange, BlockReplyMismatchNamesBothTexts) {
    machine.attachSilentPort(2);
    ASSERT_EQ(ComPortAPI_OpenCOM(2), 1);
    const uint8_t block[3] = {1, 2, 3};
    EXPECT_EQ(sendData(block, 3, 1, "SUCCESS"), 0);
    // The port is silent, so the received text is empty. The display still reaches 100% because it
    // counts bytes sent, not bytes acknowledged.
    EXPECT_EQ(machine.console(),
              "1%\b\b\b100%\r\nExpected : SUCCESS  received : \r\n"
              "\r\nError: Expected response did  not matched !\r\n");
}

}  // namespace
}  // namespace tessaril::test
