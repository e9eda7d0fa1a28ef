// SPDX-License-Identifier: Apache-2.0
#pragma once
// The serial port: opening one by its COM number, its settings, reading and
// writing, and why the last operation failed.

#include <cstdint>

// Line settings, field for field the shape of the Win32 DCB record, so that the
// serial module keeps the same record on every platform.
struct ComPortDcb {
    uint32_t DCBlength;
    uint32_t BaudRate;
    uint32_t fBinary : 1;
    uint32_t fParity : 1;
    uint32_t fOutxCtsFlow : 1;
    uint32_t fOutxDsrFlow : 1;
    uint32_t fDtrControl : 2;
    uint32_t fDsrSensitivity : 1;
    uint32_t fTXContinueOnXoff : 1;
    uint32_t fOutX : 1;
    uint32_t fInX : 1;
    uint32_t fErrorChar : 1;
    uint32_t fNull : 1;
    uint32_t fRtsControl : 2;
    uint32_t fAbortOnError : 1;
    uint32_t fDummy2 : 17;
    uint16_t wReserved;
    uint16_t XonLim;
    uint16_t XoffLim;
    uint8_t ByteSize;
    uint8_t Parity;
    uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    uint16_t wReserved1;
};

// Time-outs, field for field the shape of the Win32 COMMTIMEOUTS record.
struct ComPortTimeouts {
    uint32_t ReadIntervalTimeout;
    uint32_t ReadTotalTimeoutMultiplier;
    uint32_t ReadTotalTimeoutConstant;
    uint32_t WriteTotalTimeoutMultiplier;
    uint32_t WriteTotalTimeoutConstant;
};

namespace tessaril {

using PortHandle = intptr_t;
constexpr PortHandle kNoPort = -1;

// Why the last port operation failed, in terms the operator can act on.
enum class PortError {
    None,
    Busy,              // held by another program
    PermissionDenied,  // the user may not open it
    NotSerial,         // the device is no serial port
    Missing,           // no such device
    Lost,              // it went away while open: adapter unplugged, line hung up
    Stalled,           // a write made no progress within the write time-out
    Interrupted,       // the operator stopped the run
    OwnTerminal,       // it is the terminal the tool itself runs in
    Refused,           // it does not take a setting asked of it (a rate, a frame)
    Other,
};

class SerialPortFacet {
  public:
    virtual ~SerialPortFacet() = default;

    // Serial ports, addressed by COM number. Opening is exclusive: a port held
    // by anyone else, another instance of this tool included, fails to open.
    virtual PortHandle openPort(int comNumber) = 0;
    virtual bool setupQueues(PortHandle port, uint32_t rxSize, uint32_t txSize) = 0;
    virtual bool applyTimeouts(PortHandle port, const ComPortTimeouts& timeouts) = 0;
    virtual bool applyLineSettings(PortHandle port, const ComPortDcb& settings) = 0;
    virtual bool purge(PortHandle port) = 0;
    virtual bool raiseDtr(PortHandle port) = 0;
    // Returns when `count` bytes have come or the read time-outs have run out.
    virtual bool read(PortHandle port, void* buffer, uint32_t count, uint32_t* bytesRead) = 0;
    // Blocks until every byte has been taken, or until no byte has been taken
    // for the write time-out (WriteTotalTimeoutConstant; 0: no bound).
    virtual bool write(PortHandle port, const void* buffer, uint32_t count,
                       uint32_t* bytesWritten) = 0;
    // Waits until the bytes written have left the port's driver, at most
    // `timeoutMs`. Some drivers report this early; callers that need the bytes
    // on the line also wait out their time at the line rate.
    virtual bool drainOutput(PortHandle port, uint32_t timeoutMs) = 0;
    virtual bool closePort(PortHandle port) = 0;
    // Why the last failed open, read, write or drain failed.
    virtual PortError lastPortError() const = 0;
    // True when COM `comNumber` is the terminal the tool itself runs in: it is
    // never a unit's line.
    virtual bool isOwnTerminal(int comNumber) = 0;
};

}  // namespace tessaril
