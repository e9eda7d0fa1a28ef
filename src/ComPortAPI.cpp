#include "ComPortAPI.h"

#include "report/Console.h"
#include "report/Trace.h"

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
    cto.WriteTotalTimeoutConstant = MAX_WAIT_WRITE;
    return cto;
}

bool portIsOpen() {
    return g_hCOM != kNoPort;
}

tessaril::PortError gLastError = tessaril::PortError::None;

// Notes why the platform refused.
void noteFailure() {
    gLastError = platform().lastPortError();
}

bool portIsLost() {
    return gLastError == tessaril::PortError::Lost;
}

// The COM number of the open port, for the trace.
int gOpenComNumber = 0;

// An operation refused before it reached the port.
void traceRefusal(const char* operation) {
    if (!portIsOpen()) {
        Trace_PortNotOpen(operation);
    } else {
        Trace_PortFailure(operation,
                          portIsLost() ? tessaril::PortError::Lost : tessaril::PortError::Other);
    }
}

// Settings stored while the port is open reach it at once.
int applyTimeoutsToOpenPort() {
    if (!portIsOpen()) {
        return 0;
    }
    const bool applied = platform().applyTimeouts(g_hCOM, g_cto);
    Trace_PortSettings("set", applied, tessaril::PortError::None);
    return applied ? 1 : 0;
}

int applyLineSettingsToOpenPort() {
    if (!portIsOpen()) {
        return 0;
    }
    const bool applied = platform().applyLineSettings(g_hCOM, g_dcb);
    Trace_PortSettings("set", applied, tessaril::PortError::None);
    return applied ? 1 : 0;
}

// The exclusive open of the device, and nothing else.
int openExclusive(int nId) {
    gLastError = tessaril::PortError::None;
    if (!tessaril::isComNumber(nId)) {
        g_hCOM = kNoPort;
        gLastError = tessaril::PortError::Missing;
        return 0;
    }
    // The tool's own terminal is never a unit's line: probing it would write
    // commands into the operator's screen.
    if (platform().isOwnTerminal(nId)) {
        g_hCOM = kNoPort;
        gLastError = tessaril::PortError::OwnTerminal;
        return 0;
    }
    g_hCOM = platform().openPort(nId);
    if (!portIsOpen()) {
        noteFailure();
        return 0;
    }
    gOpenComNumber = nId;
    return 1;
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
    const int opened = openExclusive(nId);
    Trace_PortOpen(nId, true, opened != 0, gLastError);
    return opened;
}

int ComPortAPI_OpenCOM(int nId) {
    const int opened = openExclusive(nId);
    Trace_PortOpen(nId, false, opened != 0, gLastError);
    if (opened == 0) {
        console_printf("ERROR: Opening COM%d failed !", nId);
        const std::string cause = ComPortAPI_OpenFailureCause(nId);
        if (!cause.empty()) {
            console_printf("\r\n%s", cause.c_str());
        }
        return 0;
    }
    platform().setupQueues(g_hCOM, RX_SIZE, TX_SIZE);  // a request; its result does not matter
    if (!platform().applyTimeouts(g_hCOM, g_cto) || !platform().applyLineSettings(g_hCOM, g_dcb)) {
        noteFailure();
        const tessaril::PortError cause = gLastError;
        Trace_PortSettings("configure", false, cause);
        console_printf("ERROR: COM%d configuration failed !", nId);
        if (cause == tessaril::PortError::NotSerial) {
            console_printf("\r\nCOM%d is not a serial port.", nId);
        }
        ComPortAPI_CloseCOM();
        gLastError = cause;
        return 0;
    }
    Trace_PortSettings("configure", true, tessaril::PortError::None);
    Trace_PortPurge(platform().purge(g_hCOM));
    Trace_PortDtr(platform().raiseDtr(g_hCOM));
    return 1;
}

int ComPortAPI_CloseCOM() {
    if (portIsOpen()) {
        platform().closePort(g_hCOM);
        Trace_PortClose(gOpenComNumber);
    }
    g_hCOM = kNoPort;
    gLastError = tessaril::PortError::None;
    return 1;
}

int ComPortAPI_ReadCOM(void* buffer, int nBytesToRead, uint32_t* pBytesRead) {
    *pBytesRead = 0;
    if (!portIsOpen() || nBytesToRead < 0 || portIsLost()) {
        traceRefusal("read");
        return 0;
    }
    const uint64_t startMs = Trace_StartMs();
    if (!platform().read(g_hCOM, buffer, static_cast<uint32_t>(nBytesToRead), pBytesRead)) {
        *pBytesRead = 0;
        noteFailure();
        Trace_PortRead(startMs, buffer, 0);
        Trace_PortFailure("read", gLastError);
        return 0;
    }
    Trace_PortRead(startMs, buffer, *pBytesRead);
    return 1;
}

int ComPortAPI_WriteCOM(const void* buffer, int nBytesToWrite, uint32_t* pBytesWritten) {
    *pBytesWritten = 0;
    if (!portIsOpen() || nBytesToWrite < 0 || portIsLost()) {
        traceRefusal("write");
        return 0;
    }
    const auto count = static_cast<uint32_t>(nBytesToWrite);
    const uint64_t startMs = Trace_StartMs();
    const bool written = platform().write(g_hCOM, buffer, count, pBytesWritten);
    Trace_PortWrite(startMs, buffer, count, *pBytesWritten);
    if (!written) {
        noteFailure();
        Trace_PortFailure("write", gLastError);
        return 0;
    }
    return 1;
}

int ComPortAPI_DrainOutput() {
    if (!portIsOpen() || portIsLost()) {
        traceRefusal("drain");
        return 0;
    }
    const uint64_t startMs = Trace_StartMs();
    const bool drained = platform().drainOutput(g_hCOM, g_cto.WriteTotalTimeoutConstant);
    Trace_PortDrain(startMs, drained);
    if (!drained) {
        noteFailure();
        Trace_PortFailure("drain", gLastError);
        return 0;
    }
    return 1;
}

tessaril::PortError ComPortAPI_LastError() {
    return gLastError;
}

std::string ComPortAPI_OpenFailureCause(int nId) {
    const std::string port = "COM" + std::to_string(nId);
    switch (gLastError) {
        case tessaril::PortError::Busy:
            return port + " is held by another program: close it, or wait for it to end.";
        case tessaril::PortError::PermissionDenied:
#if defined(_WIN32)
            return "Permission to open " + port + " is denied.";
#else
            return "Permission to open " + port +
                   " is denied: the user must belong to the group that owns the device "
                   "(usually dialout).";
#endif
        case tessaril::PortError::NotSerial:
            return port + " is not a serial port.";
        case tessaril::PortError::Missing:
            return port + " does not exist.";
        case tessaril::PortError::OwnTerminal:
            return port + " is the terminal this tool runs in, not a unit's line.";
        default:
            return "";
    }
}

int ComPortAPI_SetReadingTimeoutInMs(int timeoutInMs) {
    const auto timeout = static_cast<uint32_t>(timeoutInMs);
    if (timeout == g_cto.ReadIntervalTimeout) {
        return 1;
    }
    g_cto.ReadIntervalTimeout = timeout;
    g_cto.ReadTotalTimeoutConstant = timeout;
    return applyTimeoutsToOpenPort();
}

int ComPortAPI_SetReadTimeouts(uint32_t intervalMs, uint32_t totalMs) {
    if (intervalMs == g_cto.ReadIntervalTimeout && totalMs == g_cto.ReadTotalTimeoutConstant) {
        return 1;
    }
    g_cto.ReadIntervalTimeout = intervalMs;
    g_cto.ReadTotalTimeoutConstant = totalMs;
    return applyTimeoutsToOpenPort();
}

int ComPortAPI_SetBaudRate(int baudrate) {
    const auto rate = static_cast<uint32_t>(baudrate);
    if (rate == g_dcb.BaudRate) {
        return 1;
    }
    g_dcb.BaudRate = rate;
    return applyLineSettingsToOpenPort();
}

int ComPortAPI_SetHardwareFlowControl(int isEnable) {
    if (static_cast<uint32_t>(isEnable) == g_dcb.fOutxCtsFlow) {
        return 1;
    }
    g_dcb.fOutxCtsFlow = static_cast<uint32_t>(isEnable) & 1U;
    return applyLineSettingsToOpenPort();
}
