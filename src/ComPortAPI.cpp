#include "ComPortAPI.h"

#include "Console.h"

using tessaril::kNoPort;
using tessaril::platform;

namespace {

ComPortDcb initialLineSettings() {
    ComPortDcb dcb{};
    dcb.DCBlength = sizeof(ComPortDcb);
    dcb.BaudRate = BAUD_RATE;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = 0;
    dcb.XonLim = 256;
    dcb.XoffLim = 256;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = 0x3F;
    dcb.EofChar = 0x1A;
    dcb.EvtChar = 0x10;
    return dcb;
}

ComPortTimeouts initialTimeouts() {
    ComPortTimeouts cto{};
    cto.ReadIntervalTimeout = MAX_WAIT_READ;
    cto.ReadTotalTimeoutMultiplier = 0;
    cto.ReadTotalTimeoutConstant = MAX_WAIT_READ;
    cto.WriteTotalTimeoutMultiplier = 0;
    cto.WriteTotalTimeoutConstant = 0;  // writes never time out
    return cto;
}

bool portIsOpen() {
    return g_hCOM != kNoPort;
}

}  // namespace

tessaril::PortHandle g_hCOM = kNoPort;
ComPortDcb g_dcb = initialLineSettings();
ComPortTimeouts g_cto = initialTimeouts();

void ComPortAPI_ResetSettings() {
    g_dcb = initialLineSettings();
    g_cto = initialTimeouts();
}

int ComPortAPI_TestOpenCOM(int nId) {
    g_hCOM = tessaril::isComNumber(nId) ? platform().openPort(nId) : kNoPort;
    return portIsOpen() ? 1 : 0;
}

int ComPortAPI_OpenCOM(int nId) {
    if (ComPortAPI_TestOpenCOM(nId) == 0) {
        console_printf("ERROR: Opening COM%d failed !", nId);
        return 0;
    }
    platform().setupQueues(g_hCOM, RX_SIZE, TX_SIZE);  // a request; its result does not matter
    if (!platform().applyTimeouts(g_hCOM, g_cto) || !platform().applyLineSettings(g_hCOM, g_dcb)) {
        console_printf("ERROR: COM%d configuration failed !", nId);
        ComPortAPI_CloseCOM();
        return 0;
    }
    platform().purge(g_hCOM);
    platform().raiseDtr(g_hCOM);
    return 1;
}

int ComPortAPI_CloseCOM() {
    if (portIsOpen()) {
        platform().closePort(g_hCOM);
    }
    g_hCOM = kNoPort;
    return 1;
}

int ComPortAPI_ReadCOM(void* buffer, int nBytesToRead, uint32_t* pBytesRead) {
    *pBytesRead = 0;
    if (!portIsOpen() || nBytesToRead < 0) {
        return 0;
    }
    if (!platform().read(g_hCOM, buffer, static_cast<uint32_t>(nBytesToRead), pBytesRead)) {
        *pBytesRead = 0;
        return 0;
    }
    return 1;
}

int ComPortAPI_WriteCOM(const void* buffer, int nBytesToWrite, uint32_t* pBytesWritten) {
    *pBytesWritten = 0;
    if (!portIsOpen() || nBytesToWrite < 0) {
        return 0;
    }
    return platform().write(g_hCOM, buffer, static_cast<uint32_t>(nBytesToWrite), pBytesWritten)
               ? 1
               : 0;
}

int ComPortAPI_SetReadingTimeoutInMs(int timeoutInMs) {
    const auto timeout = static_cast<uint32_t>(timeoutInMs);
    if (timeout == g_cto.ReadIntervalTimeout) {
        return 1;
    }
    g_cto.ReadIntervalTimeout = timeout;
    g_cto.ReadTotalTimeoutConstant = timeout;
    return portIsOpen() && platform().applyTimeouts(g_hCOM, g_cto) ? 1 : 0;
}

int ComPortAPI_SetBaudRate(int baudrate) {
    const auto rate = static_cast<uint32_t>(baudrate);
    if (rate == g_dcb.BaudRate) {
        return 1;
    }
    g_dcb.BaudRate = rate;
    return portIsOpen() && platform().applyLineSettings(g_hCOM, g_dcb) ? 1 : 0;
}

int ComPortAPI_SetHardwareFlowControl(int isEnable) {
    if (static_cast<uint32_t>(isEnable) == g_dcb.fOutxCtsFlow) {
        return 1;
    }
    g_dcb.fOutxCtsFlow = static_cast<uint32_t>(isEnable) & 1U;
    return portIsOpen() && platform().applyLineSettings(g_hCOM, g_dcb) ? 1 : 0;
}
