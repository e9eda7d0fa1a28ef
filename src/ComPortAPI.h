// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one serial port the tool talks through, with line settings and time-outs
// that outlive any particular open port: every open applies them, and every
// setter stores its value first, so a value set while closed takes effect at
// the next open.

#include <cstdint>
#include <string>

#include "platform/Platform.h"
#include "report/ComPortObserver.h"

#define BAUD_RATE 9600
#define MAX_WAIT_READ 500
// A write that makes no progress for this long has stalled: the unit holds CTS
// low, or the cable has no RTS/CTS lines.
#define MAX_WAIT_WRITE 60000
#define RX_SIZE 8192
#define TX_SIZE 8192
#define DTR_CONTROL_ENABLE 1
#define RTS_CONTROL_ENABLE 1
#define NOPARITY 0
#define ONESTOPBIT 0

extern tessaril::PortHandle g_hCOM;
extern ComPortDcb g_dcb;
extern ComPortTimeouts g_cto;

int ComPortAPI_OpenCOM(int nId);
int ComPortAPI_CloseCOM();
int ComPortAPI_ReadCOM(void* buffer, int nBytesToRead, uint32_t* pBytesRead);
int ComPortAPI_WriteCOM(const void* buffer, int nBytesToWrite, uint32_t* pBytesWritten);
int ComPortAPI_SetReadingTimeoutInMs(int timeoutInMs);
// Sets the interval and the total read time-outs apart: a read then ends
// `intervalMs` after its last byte, or `totalMs` after it began.
int ComPortAPI_SetReadTimeouts(uint32_t intervalMs, uint32_t totalMs);
int ComPortAPI_SetBaudRate(int baudrate);
int ComPortAPI_SetHardwareFlowControl(int isEnable);

// The test open of discovery: exclusive open of the device and nothing else,
// no configuration, no message. The handle goes to g_hCOM.
int ComPortAPI_TestOpenCOM(int nId);

// Waits until the bytes written have left the port's driver, at most the
// write time-out; the result flag.
int ComPortAPI_DrainOutput();

// Why the last failed open, read, write or drain failed. A port found lost
// stays lost: every read and write fails at once until it is closed.
tessaril::PortError ComPortAPI_LastError();
// The operator's words for a failed open's cause, e.g. "COM7 does not exist.";
// empty when there is nothing to add.
std::string ComPortAPI_OpenFailureCause(int nId);
// Port `nId` as this module's messages and the run's name it from now on:
// the name the operator gave ("/dev/ttyUSB1", "COM2 (/dev/ttyUSB1)"). An empty
// name, and every other number, is "COM<n>", as the interactive run says it.
// resetRunState forgets the name.
void ComPortAPI_NamePort(int nId, const std::string& name);
// The port in a message's words: its name, else "COM<n>".
std::string ComPortAPI_PortName(int nId);
// The same words for `cause` with the port named `port` ("/dev/ttyUSB2").
std::string ComPortAPI_OpenFailureText(tessaril::PortError cause, const std::string& port);
// What a user who may not open a port must do about it ("the user must belong
// to the group that owns the device (usually dialout)"); empty where the
// platform has no such rule.
const char* ComPortAPI_PermissionAdvice();

// Installs the watcher of the port's events (nullptr: none); it is told the
// records at once.
void ComPortAPI_SetObserver(ComPortObserver* observer);

// Restores the records to their initial contents (a new run, or a test).
void ComPortAPI_ResetSettings();
