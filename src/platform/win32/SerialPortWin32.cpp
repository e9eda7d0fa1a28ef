// SPDX-License-Identifier: Apache-2.0
// The Win32 serial port: the communications API of kernel32.
//
// COM n is the device "\\.\COMn" itself, so the numbers are the ones Windows
// shows (Device Manager, the port's driver); under Wine they are the links
// comN in the prefix's dosdevices folder.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/win32/Win32Facets.h"

namespace tessaril::win32 {
namespace {

// The serial module keeps its records in the Win32 shapes; a record that
// drifted from them would hand the driver a wrong length.
static_assert(sizeof(ComPortDcb) == sizeof(DCB), "ComPortDcb must mirror DCB");
static_assert(sizeof(ComPortTimeouts) == sizeof(COMMTIMEOUTS),
              "ComPortTimeouts must mirror COMMTIMEOUTS");
static_assert(sizeof(PortHandle) == sizeof(HANDLE), "a PortHandle must hold a HANDLE");

HANDLE toHandle(PortHandle port) {
    return reinterpret_cast<HANDLE>(port);
}

PortHandle toPort(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kNoPort : reinterpret_cast<PortHandle>(handle);
}

}  // namespace

// "\\.\COMn"; false when the number has no such name.
bool deviceName(int comNumber, char (&name)[kDeviceNameSize]) {
    if (!isComNumber(comNumber)) {
        return false;
    }
    const int length = std::snprintf(name, sizeof name, "\\\\.\\COM%d", comNumber);
    return length > 0 && static_cast<size_t>(length) < sizeof name;
}

PortError portErrorOf(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:  // what Windows says of a port another program holds
        case ERROR_SHARING_VIOLATION:
            return PortError::Busy;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return PortError::Missing;
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return PortError::NotSerial;
        case ERROR_OPERATION_ABORTED:
            return stopRequested() ? PortError::Interrupted : PortError::Lost;
        case ERROR_SEM_TIMEOUT:
        case ERROR_TIMEOUT:
            return PortError::Stalled;
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_GEN_FAILURE:
        case ERROR_INVALID_HANDLE:
        case ERROR_DEV_NOT_EXIST:
            return PortError::Lost;
        default:
            return PortError::Other;
    }
}

HANDLE openDevice(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_SYSTEM, nullptr);
}

namespace {

class Win32SerialPort final : public SerialPortFacet {
  public:
    explicit Win32SerialPort(ClockFacet& clock) : clock_(clock) {}

    PortHandle openPort(int comNumber) override {
        char name[kDeviceNameSize];
        if (!deviceName(comNumber, name)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            lastError_ = PortError::Missing;
            return kNoPort;
        }
        const HANDLE handle = openDevice(name);
        if (handle == INVALID_HANDLE_VALUE) {
            lastError_ = portErrorOf(GetLastError());
            return kNoPort;
        }
        // A name may lead to a file or a device that is no communications
        // device (Wine maps COM names to any file): it fails to open here, as
        // on Linux, rather than at every rate discovery tries.
        DCB state{};
        state.DCBlength = sizeof state;
        if (GetCommState(handle, &state) == FALSE) {
            CloseHandle(handle);
            SetLastError(ERROR_INVALID_FUNCTION);
            lastError_ = PortError::NotSerial;
            return kNoPort;
        }
        return toPort(handle);
    }

    bool setupQueues(PortHandle port, uint32_t rxSize, uint32_t txSize) override {
        return SetupComm(toHandle(port), rxSize, txSize) != FALSE;
    }

    bool applyTimeouts(PortHandle port, const ComPortTimeouts& timeouts) override {
        COMMTIMEOUTS cto{};
        cto.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
        cto.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
        cto.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
        cto.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
        cto.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
        if (SetCommTimeouts(toHandle(port), &cto) == FALSE) {
            const DWORD error = GetLastError();
            lastError_ = error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
                                 error == ERROR_INVALID_PARAMETER
                             ? PortError::NotSerial
                             : portErrorOf(error);
            return false;
        }
        return true;
    }

    bool applyLineSettings(PortHandle port, const ComPortDcb& settings) override {
        // Reading the state first proves the handle is a communications device,
        // and leaves nothing in the record to chance.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (GetCommState(toHandle(port), &dcb) == FALSE) {
            lastError_ = PortError::NotSerial;
            return false;
        }
        dcb.DCBlength = settings.DCBlength;
        dcb.BaudRate = settings.BaudRate;
        dcb.fBinary = settings.fBinary;
        dcb.fParity = settings.fParity;
        dcb.fOutxCtsFlow = settings.fOutxCtsFlow;
        dcb.fOutxDsrFlow = settings.fOutxDsrFlow;
        dcb.fDtrControl = settings.fDtrControl;
        dcb.fDsrSensitivity = settings.fDsrSensitivity;
        dcb.fTXContinueOnXoff = settings.fTXContinueOnXoff;
        dcb.fOutX = settings.fOutX;
        dcb.fInX = settings.fInX;
        dcb.fErrorChar = settings.fErrorChar;
        dcb.fNull = settings.fNull;
        dcb.fRtsControl = settings.fRtsControl;
        dcb.fAbortOnError = settings.fAbortOnError;
        dcb.fDummy2 = settings.fDummy2;
        dcb.wReserved = settings.wReserved;
        dcb.XonLim = settings.XonLim;
        dcb.XoffLim = settings.XoffLim;
        dcb.ByteSize = settings.ByteSize;
        dcb.Parity = settings.Parity;
        dcb.StopBits = settings.StopBits;
        dcb.XonChar = settings.XonChar;
        dcb.XoffChar = settings.XoffChar;
        dcb.ErrorChar = settings.ErrorChar;
        dcb.EofChar = settings.EofChar;
        dcb.EvtChar = settings.EvtChar;
        dcb.wReserved1 = settings.wReserved1;
        if (SetCommState(toHandle(port), &dcb) == FALSE) {
            lastError_ = PortError::Refused;
            return false;
        }
        // Some drivers take a rate they cannot run at without a word and run at
        // another (Wine on a pseudo-terminal falls back to 38400): read it back.
        DCB applied{};
        applied.DCBlength = sizeof applied;
        if (GetCommState(toHandle(port), &applied) == FALSE || applied.BaudRate != dcb.BaudRate) {
            lastError_ = PortError::Refused;
            return false;
        }
        return true;
    }

    bool purge(PortHandle port) override {
        return PurgeComm(toHandle(port),
                         PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) != FALSE;
    }

    bool raiseDtr(PortHandle port) override {
        return EscapeCommFunction(toHandle(port), SETDTR) != FALSE;
    }

    bool read(PortHandle port, void* buffer, uint32_t count, uint32_t* bytesRead) override {
        *bytesRead = 0;
        if (stopRequested()) {
            lastError_ = PortError::Interrupted;
            return false;
        }
        DWORD got = 0;
        if (ReadFile(toHandle(port), buffer, count, &got, nullptr) == FALSE) {
            // A port that fails a read while open has gone away (unplugged).
            const PortError error = portErrorOf(GetLastError());
            lastError_ = error == PortError::Interrupted ? error : PortError::Lost;
            return false;
        }
        *bytesRead = got;
        return true;
    }

    bool write(PortHandle port, const void* buffer, uint32_t count,
               uint32_t* bytesWritten) override {
        // A write that takes nothing within the write time-out has stalled: the
        // unit holds CTS low, or the line is gone.
        *bytesWritten = 0;
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        while (*bytesWritten < count) {
            if (stopRequested()) {
                lastError_ = PortError::Interrupted;
                return false;
            }
            DWORD put = 0;
            if (WriteFile(toHandle(port), bytes + *bytesWritten, count - *bytesWritten, &put,
                          nullptr) == FALSE) {
                const PortError error = portErrorOf(GetLastError());
                lastError_ = error == PortError::Interrupted || error == PortError::Stalled
                                 ? error
                                 : PortError::Lost;
                return false;
            }
            if (put == 0) {
                lastError_ = PortError::Stalled;
                return false;
            }
            *bytesWritten += put;
        }
        return true;
    }

    bool drainOutput(PortHandle port, uint32_t timeoutMs) override {
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        while (true) {
            DWORD errors = 0;
            COMSTAT status{};
            if (ClearCommError(toHandle(port), &errors, &status) == FALSE) {
                // No queue to watch: the driver's own wait.
                if (FlushFileBuffers(toHandle(port)) != FALSE) {
                    return true;
                }
                lastError_ = portErrorOf(GetLastError());
                return false;
            }
            if (status.cbOutQue == 0) {
                return true;
            }
            if (GetTickCount64() >= deadline) {
                lastError_ = PortError::Stalled;
                return false;
            }
            clock_.sleepMs(10);
            if (stopRequested()) {
                lastError_ = PortError::Interrupted;
                return false;
            }
        }
    }

    PortError lastPortError() const override { return lastError_; }

    // A COM device is never the console the tool runs in.
    bool isOwnTerminal(int) override { return false; }

    bool closePort(PortHandle port) override { return CloseHandle(toHandle(port)) != FALSE; }

  private:
    ClockFacet& clock_;
    PortError lastError_ = PortError::None;
};

}  // namespace

std::unique_ptr<SerialPortFacet> makeSerialPort(ClockFacet& clock) {
    return std::make_unique<Win32SerialPort>(clock);
}

}  // namespace tessaril::win32
