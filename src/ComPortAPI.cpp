// SPDX-License-Identifier: Apache-2.0
#include "ComPortAPI.h"

#include "report/Console.h"

using tessaril::kNoPort;
using tessaril::platform;

namespace {

// Keeps the state of one serial port: its handle, the line settings and time-outs it gets, and the
// reason for its last failure. Opening claims the device exclusively, then applies both records,
// purges the queues and raises DTR. Reads, writes and drains go through the platform layer and are
// refused once the line is lost, until a close or a new open clears that error. A watcher, if one
// is installed, hears of each stored setting, open, transfer and failure. Everything lives in
// plain globals without locking, so calls must not overlap.
ComPortDcb initialLineSettings() {
    ComPortDcb dcb{};
    dcb.DCBlength = sizeof(ComPortDcb);
    dcb.BaudRate = BAUD_RATE;
    dcb.fBinary = 1;
    dcb.fParity = 0;
    // Output waits for the unit's CTS, so a write can stall here until the write time-out ends it.
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    // With XON/XOFF off both ways, the bytes 0x11 and 0x13 travel as ordinary data, and the limits
    // and characters set for them below stay idle.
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

// With the multipliers at 0 the length of a request does not stretch its time-out: a read of 1
// byte and one of 8192 both get 500 ms in total.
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

// Set by a failed open, read, write or drain; a transfer that succeeds does not clear it, only a
// close or the next open attempt does.
tessaril::PortError gLastError = tessaril::PortError::None;

// Notes why the platform refused.
void noteFailure() {
    gLastError = platform().lastPortError();
}

// Only Lost blocks further transfers. After any other error the next read or write still reaches
// the platform.
bool portIsLost() {
    return gLastError == tessaril::PortError::Lost;
}

// The COM number of the open port, for the watcher.
int gOpenComNumber = 0;

// Not owned. It is called until replaced, so the watcher must be uninstalled before it is
// destroyed.
ComPortObserver* gObserver = nullptr;

// The port a run named, and its name.
int gNamedComNumber = 0;
std::string gPortName;

// The platform clock when an operation begins, for a watcher that times it.
uint64_t observedStartMs() {
    return gObserver != nullptr ? platform().nowMs() : 0;
}

void observeStored() {
    if (gObserver != nullptr) {
        gObserver->settingsStored(g_dcb, g_cto);
    }
}

void observeApplied(const char* operation, bool applied, tessaril::PortError cause) {
    if (gObserver != nullptr) {
        gObserver->settingsApplied(operation, applied, cause);
    }
}

void observeFailure(const char* operation) {
    if (gObserver != nullptr) {
        gObserver->failed(operation, gLastError);
    }
}

// An operation refused before it reached the port.
void observeRefusal(const char* operation) {
    if (gObserver == nullptr) {
        return;
    }
    if (!portIsOpen()) {
        gObserver->refusedNotOpen(operation);
    } else {
        // An open port that is not lost gets here through a negative byte count, for which
        // gLastError holds no reason, hence Other.
        gObserver->failed(operation,
                          portIsLost() ? tessaril::PortError::Lost : tessaril::PortError::Other);
    }
}

// Settings stored while the port is open reach it at once.
int applyTimeoutsToOpenPort() {
    // 0 here means only that no open port took the value; it is already stored for the next open.
    if (!portIsOpen()) {
        return 0;
    }
    const bool applied = platform().applyTimeouts(g_hCOM, g_cto);
    observeApplied("set", applied, tessaril::PortError::None);
    return applied ? 1 : 0;
}

int applyLineSettingsToOpenPort() {
    if (!portIsOpen()) {
        return 0;
    }
    const bool applied = platform().applyLineSettings(g_hCOM, g_dcb);
    observeApplied("set", applied, tessaril::PortError::None);
    return applied ? 1 : 0;
}

// The exclusive open of the device, and nothing else.
int openExclusive(int nId) {
    // Forgets the previous attempt's error, so a successful open leaves None behind.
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
    observeStored();
}

void ComPortAPI_SetObserver(ComPortObserver* observer) {
    gObserver = observer;
    observeStored();
}

int ComPortAPI_TestOpenCOM(int nId) {
    const int opened = openExclusive(nId);
    if (gObserver != nullptr) {
        gObserver->opened(nId, true, opened != 0, gLastError);
    }
    return opened;
}

int ComPortAPI_OpenCOM(int nId) {
    const int opened = openExclusive(nId);
    // Told before the result is checked, so the watcher hears of failed opens too, with their
    // cause.
    if (gObserver != nullptr) {
        gObserver->opened(nId, false, opened != 0, gLastError);
    }
    if (opened == 0) {
        console_printf("ERROR: Opening %s failed !", ComPortAPI_PortName(nId).c_str());
        const std::string cause = ComPortAPI_OpenFailureCause(nId);
        if (!cause.empty()) {
            console_printf("\r\n%s", cause.c_str());
        }
        return 0;
    }
    platform().setupQueues(g_hCOM, RX_SIZE, TX_SIZE);  // a request; its result does not matter
    // The line settings are not tried if the time-outs fail, so the error noted next belongs to
    // the call that failed.
    if (!platform().applyTimeouts(g_hCOM, g_cto) || !platform().applyLineSettings(g_hCOM, g_dcb)) {
        noteFailure();
        // Kept aside because ComPortAPI_CloseCOM resets gLastError to None; it is put back after
        // the close so that the caller can still ask why the open failed.
        const tessaril::PortError cause = gLastError;
        observeApplied("configure", false, cause);
        console_printf("ERROR: %s configuration failed !", ComPortAPI_PortName(nId).c_str());
        if (cause == tessaril::PortError::NotSerial) {
            // Must come before the close, since the text is made from gLastError.
            console_printf("\r\n%s", ComPortAPI_OpenFailureCause(nId).c_str());
        }
        ComPortAPI_CloseCOM();
        gLastError = cause;
        return 0;
    }
    observeApplied("configure", true, tessaril::PortError::None);
    // A failed purge or DTR raise does not fail the open; the results go only to the watcher.
    const bool purged = platform().purge(g_hCOM);
    if (gObserver != nullptr) {
        gObserver->purged(purged);
    }
    const bool dtrRaised = platform().raiseDtr(g_hCOM);
    if (gObserver != nullptr) {
        gObserver->dtrRaised(dtrRaised);
    }
    return 1;
}

int ComPortAPI_CloseCOM() {
    if (portIsOpen()) {
        platform().closePort(g_hCOM);
        if (gObserver != nullptr) {
            gObserver->closed(gOpenComNumber);
        }
    }
    // Runs for a closed port too, so closing twice does no more than clear the error again.
    g_hCOM = kNoPort;
    gLastError = tessaril::PortError::None;
    return 1;
}

int ComPortAPI_ReadCOM(void* buffer, int nBytesToRead, uint32_t* pBytesRead) {
    *pBytesRead = 0;
    // The count is checked before its cast to unsigned, where -1 would become a request for
    // 4294967295 bytes.
    if (!portIsOpen() || nBytesToRead < 0 || portIsLost()) {
        observeRefusal("read");
        return 0;
    }
    const uint64_t startMs = observedStartMs();
    const bool read =
        platform().read(g_hCOM, buffer, static_cast<uint32_t>(nBytesToRead), pBytesRead);
    // A failed read counts as no bytes, whatever the platform put in the count.
    if (!read) {
        *pBytesRead = 0;
        noteFailure();
    }
    if (gObserver != nullptr) {
        gObserver->read(startMs, buffer, *pBytesRead);
    }
    if (!read) {
        observeFailure("read");
        return 0;
    }
    return 1;
}

int ComPortAPI_WriteCOM(const void* buffer, int nBytesToWrite, uint32_t* pBytesWritten) {
    *pBytesWritten = 0;
    if (!portIsOpen() || nBytesToWrite < 0 || portIsLost()) {
        observeRefusal("write");
        return 0;
    }
    const auto count = static_cast<uint32_t>(nBytesToWrite);
    const uint64_t startMs = observedStartMs();
    const bool written = platform().write(g_hCOM, buffer, count, pBytesWritten);
    // Unlike a failed read, a failed write keeps its count, so the caller and the watcher can see
    // how much went out.
    if (gObserver != nullptr) {
        gObserver->written(startMs, buffer, count, *pBytesWritten);
    }
    if (!written) {
        noteFailure();
        observeFailure("write");
        return 0;
    }
    return 1;
}

int ComPortAPI_DrainOutput() {
    if (!portIsOpen() || portIsLost()) {
        observeRefusal("drain");
        return 0;
    }
    const uint64_t startMs = observedStartMs();
    // The drain borrows the write time-out, initially 60000 ms.
    const bool drained = platform().drainOutput(g_hCOM, g_cto.WriteTotalTimeoutConstant);
    if (gObserver != nullptr) {
        gObserver->drained(startMs, drained);
    }
    if (!drained) {
        noteFailure();
        observeFailure("drain");
        return 0;
    }
    return 1;
}

tessaril::PortError ComPortAPI_LastError() {
    return gLastError;
}

std::string ComPortAPI_OpenFailureCause(int nId) {
    return ComPortAPI_OpenFailureText(gLastError, ComPortAPI_PortName(nId));
}

void ComPortAPI_NamePort(int nId, const std::string& name) {
    // 0 marks that no port is named. Only one name is kept, so naming port 3 after port 2 turns
    // port 2 back into "COM2".
    gNamedComNumber = name.empty() ? 0 : nId;
    gPortName = name;
}

std::string ComPortAPI_PortName(int nId) {
    return nId == gNamedComNumber && nId != 0 ? gPortName : "COM" + std::to_string(nId);
}

std::string ComPortAPI_OpenFailureText(tessaril::PortError cause, const std::string& port) {
    switch (cause) {
        case tessaril::PortError::Busy:
            return port + " is held by another program: close it, or wait for it to end.";
        case tessaril::PortError::PermissionDenied:
            if (*ComPortAPI_PermissionAdvice() == '\0') {
                return "Permission to open " + port + " is denied.";
            }
            return "Permission to open " + port + " is denied: " + ComPortAPI_PermissionAdvice() +
                   ".";
        case tessaril::PortError::NotSerial:
            return port + " is not a serial port.";
        case tessaril::PortError::Missing:
            return port + " does not exist.";
        case tessaril::PortError::OwnTerminal:
            return port + " is the terminal this tool runs in, not a unit's line.";
        // Lost, Other and None have no words here, and ComPortAPI_OpenCOM then prints no second
        // line.
        default:
            return "";
    }
}

const char* ComPortAPI_PermissionAdvice() {
#if defined(_WIN32)
    return "";
#else
    return "the user must belong to the group that owns the device (usually dialout)";
#endif
}

int ComPortAPI_SetReadingTimeoutInMs(int timeoutInMs) {
    const auto timeout = static_cast<uint32_t>(timeoutInMs);
    if (timeout == g_cto.ReadIntervalTimeout) {
        return 1;
    }
    g_cto.ReadIntervalTimeout = timeout;
    g_cto.ReadTotalTimeoutConstant = timeout;
    observeStored();
    return applyTimeoutsToOpenPort();
}

int ComPortAPI_SetReadTimeouts(uint32_t intervalMs, uint32_t totalMs) {
    // Both values must match to skip the work; a change in either one stores and applies the pair.
    if (intervalMs == g_cto.ReadIntervalTimeout && totalMs == g_cto.ReadTotalTimeoutConstant) {
        return 1;
    }
    g_cto.ReadIntervalTimeout = intervalMs;
    g_cto.ReadTotalTimeoutConstant = totalMs;
    observeStored();
    return applyTimeoutsToOpenPort();
}

int ComPortAPI_SetBaudRate(int baudrate) {
    const auto rate = static_cast<uint32_t>(baudrate);
    // Asking for the current rate succeeds without touching the port, even while it is closed; a
    // new rate set while closed is stored but returns 0.
    if (rate == g_dcb.BaudRate) {
        return 1;
    }
    g_dcb.BaudRate = rate;
    observeStored();
    // The whole record goes to the port, so the flow control chosen earlier is applied again with
    // the new rate.
    return applyLineSettingsToOpenPort();
}

int ComPortAPI_SetHardwareFlowControl(int isEnable) {
    if (static_cast<uint32_t>(isEnable) == g_dcb.fOutxCtsFlow) {
        return 1;
    }
    g_dcb.fOutxCtsFlow = static_cast<uint32_t>(isEnable) & 1U;
    observeStored();
    return applyLineSettingsToOpenPort();
}
