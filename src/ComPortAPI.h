#pragma once
// The one serial port the tool talks through, with line settings and time-outs
// that outlive any particular open port: every open applies them, and every
// setter stores its value first, so a value set while closed takes effect at
// the next open.

#include <cstdint>

#include "platform/Platform.h"

#define BAUD_RATE 9600
#define MAX_WAIT_READ 500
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
int ComPortAPI_SetBaudRate(int baudrate);
int ComPortAPI_SetHardwareFlowControl(int isEnable);

// The test open of discovery: exclusive open of the device and nothing else,
// no configuration, no message. The handle goes to g_hCOM.
int ComPortAPI_TestOpenCOM(int nId);

// Restores the records to their initial contents (a new run, or a test).
void ComPortAPI_ResetSettings();
