// SPDX-License-Identifier: Apache-2.0
#include "ToolTest.h"

namespace tessaril::test {
namespace {

// Checks the serial-port layer, called through the ComPortAPI_ functions, against a simulated
// machine that records what reaches the port. Setters keep their value in a stored state, partly
// visible in g_dcb. Opening a port pushes that state to the line, and with a port open a changed
// value is applied at once. Calls give 1 for success and 0 for failure, so a changed value set
// with no port open gives 0 although it is stored. The tests count on start values of 9600 baud, a
// 500 ms read time-out and CTS flow on.
class ComPort : public ToolTest {};

TEST_F(ComPort, SetterWithTheStoredValueTouchesNothing) {
    EXPECT_EQ(ComPortAPI_SetBaudRate(9600), 1);
    EXPECT_EQ(ComPortAPI_SetReadingTimeoutInMs(500), 1);
    EXPECT_EQ(ComPortAPI_SetHardwareFlowControl(1), 1);
    // No port is open here, so the 1s above come from the comparison with the stored value alone.
    EXPECT_EQ(machine.totalSerialCalls(), 0);
}

TEST_F(ComPort, ValueSetWhileClosedTakesEffectAtTheNextOpen) {
    machine.attachSilentPort(4);
    EXPECT_EQ(ComPortAPI_SetBaudRate(115200), 0);
    EXPECT_EQ(ComPortAPI_SetHardwareFlowControl(0), 0);
    EXPECT_EQ(ComPortAPI_SetReadingTimeoutInMs(1000), 0);
    EXPECT_EQ(machine.totalSerialCalls(), 0);
    // The 0 returned shows that 2 is not taken for the stored 0, even though only its lowest bit
    // is kept.
    EXPECT_EQ(ComPortAPI_SetHardwareFlowControl(2), 0);  // stored as its lowest bit: still off
    EXPECT_EQ(g_dcb.fOutxCtsFlow, 0U);

    ASSERT_EQ(ComPortAPI_OpenCOM(4), 1);
    EXPECT_EQ(machine.appliedLineSettings().BaudRate, 115200U);
    EXPECT_EQ(machine.appliedLineSettings().fOutxCtsFlow, 0U);
    EXPECT_EQ(machine.appliedTimeouts().ReadIntervalTimeout, 1000U);
}

// What the line gets: rate, 8N1, DTR and RTS up, CTS flow as stored, no
// XON/XOFF (so its limits and characters have no effect and are not pinned).
TEST_F(ComPort, OpenAppliesTheLineSettingsAndTimeouts) {
    machine.attachSilentPort(2);
    ASSERT_EQ(ComPortAPI_OpenCOM(2), 1);
    const ComPortDcb& line = machine.appliedLineSettings();
    EXPECT_EQ(line.BaudRate, 9600U);
    EXPECT_EQ(line.ByteSize, 8);
    EXPECT_EQ(line.Parity, 0);    // none
    EXPECT_EQ(line.StopBits, 0);  // one
    EXPECT_EQ(line.fBinary, 1U);
    EXPECT_EQ(line.fOutxCtsFlow, 1U);
    EXPECT_EQ(line.fDtrControl, 1U);
    EXPECT_EQ(line.fRtsControl, 1U);
    EXPECT_EQ(line.fOutX, 0U);
    EXPECT_EQ(line.fInX, 0U);
    const ComPortTimeouts& timeouts = machine.appliedTimeouts();
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 500U);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 500U);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 60000U);  // a stalled write ends
    // Exactly one call each: a second applyLineSettings or purge during an open would fail here.
    for (const char* call :
         {"openPort", "setupQueues", "applyTimeouts", "applyLineSettings", "purge", "raiseDtr"}) {
        EXPECT_EQ(machine.calls(call), 1) << call;
    }
    EXPECT_EQ(machine.console(), "");
}

TEST_F(ComPort, ReadTimeoutSetterChangesIntervalAndTotalOnly) {
    machine.attachSilentPort(1);
    ASSERT_EQ(ComPortAPI_OpenCOM(1), 1);
    EXPECT_EQ(ComPortAPI_SetReadingTimeoutInMs(1000), 1);
    const ComPortTimeouts& applied = machine.appliedTimeouts();
    EXPECT_EQ(applied.ReadIntervalTimeout, 1000U);
    EXPECT_EQ(applied.ReadTotalTimeoutConstant, 1000U);
    EXPECT_EQ(applied.ReadTotalTimeoutMultiplier, 0U);
    EXPECT_EQ(applied.WriteTotalTimeoutMultiplier, 0U);
    EXPECT_EQ(applied.WriteTotalTimeoutConstant, 60000U);
    // A read on a silent line lasts the whole time-out and brings nothing.
    uint8_t buffer[16];
    // Preset to a value no read of 16 bytes can give, so the 0 below proves that the call wrote
    // the count.
    uint32_t got = 99;
    EXPECT_EQ(ComPortAPI_ReadCOM(buffer, sizeof(buffer), &got), 1);
    EXPECT_EQ(got, 0U);
    // The clock is virtual and only this one read moved it: opening the port and changing the
    // time-out cost no time.
    EXPECT_EQ(machine.nowMs(), 1000U);
}

TEST_F(ComPort, OpenFailures) {
    machine.holdPort(5);
    machine.attachSilentPort(6);
    // This is the stored start rate, so COM6 opens as a device and then fails when its line
    // settings are applied.
    machine.refuseBaudRate(9600);
    struct Case {
        int port;
        const char* message;
        int openCalls;  // device opens attempted
    };
    const Case cases[] = {
        {7, "ERROR: Opening COM7 failed !\r\nCOM7 does not exist.", 1},  // no such port
        {5,
         "ERROR: Opening COM5 failed !\r\nCOM5 is held by another program: close it, or wait "
         "for it to end.",
         1},
        {6, "ERROR: COM6 configuration failed !", 1},                    // the rate is refused
        {0, "ERROR: Opening COM0 failed !\r\nCOM0 does not exist.", 0},  // nothing touched
        {-3, "ERROR: Opening COM-3 failed !\r\nCOM-3 does not exist.", 0},
        // Does not fit "\\.\COMn".
        {100000000, "ERROR: Opening COM100000000 failed !\r\nCOM100000000 does not exist.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        machine.clearConsole();
        // The machine's call counter runs on across the cases, so each case is judged by the
        // difference.
        const int opensBefore = machine.calls("openPort");
        EXPECT_EQ(ComPortAPI_OpenCOM(c.port), 0);
        EXPECT_EQ(machine.console(), c.message);
        EXPECT_EQ(machine.calls("openPort") - opensBefore, c.openCalls);
        EXPECT_FALSE(machine.portOpen());
        // Matters most for COM6, whose device was already open when the configuration failed: the
        // handle must be given back, not just the error reported.
        EXPECT_EQ(g_hCOM, kNoPort);
    }
    // Reads and writes on no port fail.
    uint8_t byte = 0;
    uint32_t count = 7;
    EXPECT_EQ(ComPortAPI_ReadCOM(&byte, 1, &count), 0);
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(ComPortAPI_WriteCOM(&byte, 1, &count), 0);
    // Closing with no port open counts as success, so a caller may close after a failed open.
    EXPECT_EQ(ComPortAPI_CloseCOM(), 1);
}

TEST_F(ComPort, RefusedRateStaysStored) {
    machine.attachSilentPort(1);
    machine.refuseBaudRate(12345);
    ASSERT_EQ(ComPortAPI_OpenCOM(1), 1);
    EXPECT_EQ(ComPortAPI_SetBaudRate(12345), 0);
    // A refusal does not roll the stored rate back, so g_dcb and the line differ from here on:
    // 12345 stored, 9600 in use.
    EXPECT_EQ(g_dcb.BaudRate, 12345U);
    EXPECT_EQ(machine.appliedLineSettings().BaudRate, 9600U);
}

}  // namespace
}  // namespace tessaril::test
