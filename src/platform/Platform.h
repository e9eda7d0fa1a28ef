// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one seam between the tool and the machine it runs on: serial ports, the
// console, sleeping and child processes. Everything above it is plain, portable
// logic; the implementations (Win32, POSIX, in-memory for tests) live beside
// this file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

using ProcessHandle = intptr_t;
constexpr ProcessHandle kNoProcess = -1;

// COM numbers run from 1 to this: the device name "\\.\COMn" must fit a
// 16-character area, so a number has at most 8 digits.
constexpr int kLargestComNumber = 99999999;
constexpr bool isComNumber(long long number) {
    return number >= 1 && number <= kLargestComNumber;
}
// The COM number that `digits` writes, digits only; 0 when it writes none.
int comNumberFromDigits(const std::string& digits);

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

// Who is behind a port, as the system knows it: for a USB adapter, its ids,
// its strings and the socket it sits in. Fields the system does not know stay
// empty.
struct PortIdentity {
    bool usb = false;
    std::string vendorId;      // four lower-case hex digits, "0403"
    std::string productId;     // four lower-case hex digits, "6001"
    std::string manufacturer;  // the adapter's own strings
    std::string product;
    std::string serialNumber;  // the adapter's USB serial number
    std::string location;      // the physical socket: "1-1.3" (Linux), a location path (Windows)
    std::string driver;        // "ftdi_sio", "FTDIBUS"
};

// What the machine says about one addressable port, for the port listing.
struct PortStatus {
    enum class State { Free, Busy, PermissionDenied, Missing, Error };
    int number = 0;      // the COM number the tool addresses it by
    std::string device;  // the device behind that number
    State state = State::Missing;
    std::string detail;  // the system's own words when it is not free
    PortIdentity identity;
};

enum class ConsoleStream { Output, Error };

class Platform {
  public:
    virtual ~Platform() = default;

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

    // Every COM number this machine can address, with its device and state.
    virtual std::vector<PortStatus> listPorts() = 0;
    // The COM number that names `device` (a COM number in text, or a device path);
    // 0 when it names nothing this platform can open.
    virtual int portNumberForDevice(const std::string& device) = 0;

    // Who is behind COM `comNumber` (a USB adapter's ids, serial number and
    // socket), as the system knows it without opening the port; empty fields
    // for what it does not know.
    virtual PortIdentity portIdentity(int comNumber) = 0;

    // The device behind COM `comNumber`, as the system names it ("/dev/ttyUSB0",
    // "\\Device\\Serial0"); empty when the number names none.
    virtual std::string portDevice(int comNumber) = 0;

    // Console. Text appears on screen at once, even without a line end. The
    // output stream carries the tool's messages, or its events when a machine
    // reads them; the error stream then carries the messages.
    virtual void writeConsole(const char* text, size_t length) = 0;
    virtual void writeConsoleError(const char* text, size_t length) = 0;
    // True when `stream` is a terminal a person watches, not a pipe or a file.
    virtual bool consoleIsTerminal(ConsoleStream stream) = 0;
    // Why a write to the error stream failed, the first time one did (a log
    // file on a disk that filled up); empty while every write went through.
    virtual std::string consoleErrorWriteFailure() = 0;
    // One line of operator input without its line end; false at end of input.
    virtual bool readConsoleLine(std::string& line) = 0;
    // One key press without echo. Never blocks when there is no terminal.
    virtual void waitForKey() = 0;

    // Sleeps, or less when the operator stops the run.
    virtual void sleepMs(uint32_t milliseconds) = 0;
    // A clock that only goes forward, in milliseconds.
    virtual uint64_t nowMs() = 0;

    // From now on Ctrl-C and its kin are counted (noteInterruption) instead of
    // ending the process, and a lost console no longer ends it either.
    virtual void watchInterruptions() = 0;

    // Puts file `from` in the place of `to` in one step, replacing `to` when it
    // exists: `to` is either its old self or the new file, never missing.
    virtual bool replaceFile(const char* from, const char* to) = 0;
    // Creates a new file of a unique name in the folder of `beside`, exclusively
    // and never through a symbolic link, open for binary writing; its name in
    // `path`. nullptr when the folder takes no new file.
    virtual std::FILE* createUniqueFile(const std::string& beside, std::string& path) = 0;
    // Appends `text` to the file `path` (created when missing) in one write,
    // and returns once the system says it is on the disk: a power cut after
    // it loses none of it. False when any step fails.
    virtual bool appendDurably(const std::string& path, const std::string& text) = 0;
    // The name this machine goes by on its network ("line3-pc"); empty when
    // the system tells none.
    virtual std::string hostName() = 0;

    // Child processes (several units updated at once, one child each).
    // Starts `argv` (argv[0] is the program's path; no shell, no PATH search
    // needed beyond what argv[0] says). Its standard input is empty (the null
    // device), its standard output a pipe read with readProcessOutput, its
    // standard error the file `errorPath`, created or emptied (the null device
    // when empty). It runs in a process group of its own, so a Ctrl-C at the
    // console reaches this process only, which passes it on with
    // interruptProcess. kNoProcess when it cannot be started.
    virtual ProcessHandle startProcess(const std::vector<std::string>& argv,
                                       const std::string& errorPath) = 0;
    // Appends to `output` what the child has written since the last call,
    // without waiting. False once its output has ended (closed, or the child
    // gone) and all of it has been read.
    virtual bool readProcessOutput(ProcessHandle process, std::string& output) = 0;
    // True when the child has ended, without waiting; its exit status in
    // `status` (128 + the signal's number when a signal ended it).
    virtual bool processEnded(ProcessHandle process, int& status) = 0;
    // Passes one operator's interruption on: SIGINT on POSIX, CTRL_BREAK_EVENT
    // to its group on Windows.
    virtual void interruptProcess(ProcessHandle process) = 0;
    // Passes a supervisor's stop on: SIGTERM on POSIX (the child stops at once,
    // mid-transfer too); on Windows two CTRL_BREAK_EVENTs, which count as a
    // stop there.
    virtual void terminateProcess(ProcessHandle process) = 0;
    // Ends it at once (SIGKILL; TerminateProcess).
    virtual void killProcess(ProcessHandle process) = 0;
    // Frees what is kept of a child that has ended or was killed (reaps it).
    // One still running is killed first.
    virtual void releaseProcess(ProcessHandle process) = 0;
    // The path of this program, to start children of it.
    virtual std::string ownProgramPath() = 0;
    // This process's id, for a child to know its parent by.
    virtual long ownProcessId() = 0;
    // A child of `parent`: it stops as a supervisor's stop would stop it when
    // that parent ends, even killed outright (Linux: the parent-death signal,
    // set here and checked against a parent already gone). Elsewhere the
    // parent sees to it (Windows: a job object that ends with the parent).
    virtual void stopWithParent(long parent) = 0;
};

// Interruptions by the operator (Ctrl-C, Ctrl-Break, the console closed,
// SIGINT, SIGTERM), counted by the platform's handlers. A run stops at the first
// one, except while a transfer is under way: stopping then leaves the unit with
// a partial image, so only a second one stops it.
void noteInterruption();  // safe in a signal handler
// A supervisor's stop (SIGTERM, the console closed): counts as two
// interruptions, so it stops even a transfer, and is told apart from the
// operator's keys so that it is passed on as a stop.
void noteTermination();  // safe in a signal handler
bool terminationRequested();
int interruptionCount();
void setTransferUnderWay(bool underWay);
bool stopRequested();
void resetInterruptions();

// The platform in use; the native one unless a test installed another.
Platform& platform();
void installPlatform(Platform* replacement);  // nullptr restores the native one

// For the platforms' consoles: writes `text` to `stream` and flushes it; on a
// failure the system's words for it go to `firstFailure` unless it holds some.
void writeConsoleStream(std::FILE* stream, const char* text, size_t length,
                        std::string& firstFailure);

// The platform the tool runs on natively (Win32 or POSIX); defined per platform.
Platform& nativePlatform();

}  // namespace tessaril
