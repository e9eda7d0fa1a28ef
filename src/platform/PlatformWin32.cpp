// The Win32 platform: serial ports through the communications API of kernel32,
// the console through the standard handles and the C runtime.
//
// COM n is the device "\\.\COMn" itself, so the numbers are the ones Windows
// shows (Device Manager, the port's driver); under Wine they are the links
// comN in the prefix's dosdevices folder.
//
// This is the only file that includes <windows.h>; everything above the seam
// stays free of it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace tessaril {
namespace {

// The serial module keeps its records in the Win32 shapes; a record that
// drifted from them would hand the driver a wrong length.
static_assert(sizeof(ComPortDcb) == sizeof(DCB), "ComPortDcb must mirror DCB");
static_assert(sizeof(ComPortTimeouts) == sizeof(COMMTIMEOUTS),
              "ComPortTimeouts must mirror COMMTIMEOUTS");
static_assert(sizeof(PortHandle) == sizeof(HANDLE), "a PortHandle must hold a HANDLE");

// COM1 to COM256: the range Windows' port-number database hands out by default.
constexpr int kListedPortCount = 256;
// Room for "\\.\COM" and up to 8 digits, as the serial module allows.
constexpr size_t kDeviceNameSize = 16;

HANDLE toHandle(PortHandle port) {
    return reinterpret_cast<HANDLE>(port);
}

PortHandle toPort(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kNoPort : reinterpret_cast<PortHandle>(handle);
}

// "\\.\COMn"; false when the number has no such name.
bool deviceName(int comNumber, char (&name)[kDeviceNameSize]) {
    if (!isComNumber(comNumber)) {
        return false;
    }
    const int length = std::snprintf(name, sizeof name, "\\\\.\\COM%d", comNumber);
    return length > 0 && static_cast<size_t>(length) < sizeof name;
}

// Set when the operator stops the run: every wait of the tool ends at once.
HANDLE gWakeEvent = nullptr;
// The thread that runs the update, whose blocking calls the stop cancels.
HANDLE gMainThread = nullptr;

BOOL WINAPI onConsoleControl(DWORD type) {
    const bool closing =
        type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !closing) {
        return FALSE;
    }
    noteInterruption();
    if (closing) {
        noteInterruption();  // Windows ends the process soon: no second chance
    }
    // Every interruption wakes a sleep, so a transfer can warn at once; only one
    // that stops the run cancels what the run is blocked in.
    SetEvent(gWakeEvent);
    if (stopRequested()) {
        CancelSynchronousIo(gMainThread);
    }
    if (closing) {
        // The process ends when this returns: leave the run time to release the
        // port and say where it stood.
        Sleep(5000);
    }
    return TRUE;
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

// The system's own words for an error code, without the trailing line end.
std::string systemMessage(DWORD error) {
    char text[512] = {};
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, static_cast<DWORD>(sizeof text), nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) {
        message = "error " + std::to_string(error);
    }
    return message;
}

// What stands behind "COMn": the driver's device (\Device\Serial0 on Windows, the
// Unix device under Wine), or the name itself when the system does not say.
std::string deviceBehind(int comNumber, const char* name) {
    const std::string dosName = "COM" + std::to_string(comNumber);
    char target[1024] = {};
    if (QueryDosDeviceA(dosName.c_str(), target, static_cast<DWORD>(sizeof target)) != 0 &&
        target[0] != '\0') {
        return target;
    }
    return name;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const size_t length = std::strlen(prefix);
    return text.size() >= length && _strnicmp(text.c_str(), prefix, length) == 0;
}

class Win32Platform final : public Platform {
  public:
    Win32Platform() {
        // Text mode would turn every "\r\n" of the tool's messages into "\r\r\n".
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
    }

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
            sleepMs(10);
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

    std::vector<PortStatus> listPorts() override {
        std::vector<PortStatus> ports;
        for (int number = 1; number <= kListedPortCount; ++number) {
            char name[kDeviceNameSize];
            deviceName(number, name);
            const HANDLE handle = openDevice(name);
            const DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
            if (handle != INVALID_HANDLE_VALUE) {
                CloseHandle(handle);
            }
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                continue;  // no such port: nothing to list
            }
            PortStatus status;
            status.number = number;
            status.device = deviceBehind(number, name);
            if (error == ERROR_SUCCESS) {
                status.state = PortStatus::State::Free;
            } else if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
                // Windows answers "access denied" for a port another process has
                // open; it is no question of rights. The listing says "held by
                // another process" for this state; the detail keeps the system's words.
                status.state = PortStatus::State::Busy;
                status.detail = systemMessage(error);
            } else {
                status.state = PortStatus::State::Error;
                status.detail = systemMessage(error);
            }
            ports.push_back(std::move(status));
        }
        return ports;
    }

    int portNumberForDevice(const std::string& device) override {
        if (startsWithNoCase(device, "\\\\.\\COM")) {
            return comNumberFromDigits(device.substr(7));
        }
        if (startsWithNoCase(device, "COM")) {
            return comNumberFromDigits(device.substr(3));
        }
        return comNumberFromDigits(device);
    }

    std::string portDevice(int comNumber) override {
        char name[kDeviceNameSize];
        return deviceName(comNumber, name) ? deviceBehind(comNumber, name) : std::string();
    }

    void writeConsole(const char* text, size_t length) override {
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
    }

    void writeConsoleError(const char* text, size_t length) override {
        std::fwrite(text, 1, length, stderr);
        std::fflush(stderr);
    }

    bool consoleIsTerminal(ConsoleStream stream) override {
        // A console window is a character device; a pipe or a file is not.
        return _isatty(_fileno(stream == ConsoleStream::Error ? stderr : stdout)) != 0;
    }

    bool readConsoleLine(std::string& line) override {
        // Byte by byte from the handle, past the C runtime's buffer: what follows
        // the line stays in the console or pipe, the exit prompt's key included.
        line.clear();
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        while (true) {
            char c = 0;
            DWORD got = 0;
            if (ReadFile(input, &c, 1, &got, nullptr) == FALSE || got == 0) {
                return !line.empty();
            }
            if (c == '\n') {
                break;
            }
            line.push_back(c);
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return true;
    }

    void waitForKey() override {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        if (input == nullptr || input == INVALID_HANDLE_VALUE) {
            return;
        }
        char key = 0;
        DWORD got = 0;
        switch (GetFileType(input)) {
            case FILE_TYPE_CHAR: {
                DWORD mode = 0;
                if (GetConsoleMode(input, &mode) == FALSE) {
                    return;
                }
                // A key, or the operator's stop: whichever comes first.
                const HANDLE waits[2] = {input, gWakeEvent};
                while (true) {
                    const DWORD which = WaitForMultipleObjects(gWakeEvent != nullptr ? 2 : 1, waits,
                                                               FALSE, INFINITE);
                    if (which != WAIT_OBJECT_0) {
                        return;
                    }
                    if (_kbhit() != 0) {
                        (void)_getch();
                        return;
                    }
                    // Mouse or focus events: discard them and wait on.
                    INPUT_RECORD record{};
                    DWORD taken = 0;
                    (void)ReadConsoleInputA(input, &record, 1, &taken);
                }
                // Another character device (NUL, a serial line) may never deliver.
                return;
            }
            case FILE_TYPE_PIPE: {
                // Take a key that is already waiting; an empty pipe would block.
                DWORD waiting = 0;
                if (PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr) != FALSE &&
                    waiting > 0) {
                    (void)ReadFile(input, &key, 1, &got, nullptr);
                }
                return;
            }
            case FILE_TYPE_DISK:
                // A file never blocks: one byte, or nothing at its end.
                (void)ReadFile(input, &key, 1, &got, nullptr);
                return;
            default:
                return;
        }
    }

    void sleepMs(uint32_t milliseconds) override {
        if (stopRequested()) {
            return;
        }
        if (gWakeEvent != nullptr) {
            (void)WaitForSingleObject(gWakeEvent, milliseconds);
        } else {
            Sleep(milliseconds);
        }
    }

    uint64_t nowMs() override { return GetTickCount64(); }

    void watchInterruptions() override {
        if (gWakeEvent == nullptr) {
            gWakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // one wake per interruption
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                            &gMainThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
        }
        SetConsoleCtrlHandler(onConsoleControl, TRUE);
    }

    bool replaceFile(const char* from, const char* to) override {
        // The C runtime's rename will not replace an existing file; this does, in one step.
        return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }

    std::FILE* createUniqueFile(const std::string& beside, std::string& path) override {
        const size_t slash = beside.find_last_of("\\/");
        const std::string folder = slash == std::string::npos ? "." : beside.substr(0, slash);
        const std::string name = slash == std::string::npos ? beside : beside.substr(slash + 1);
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate =
                folder + "\\." + name + "." + std::to_string(GetCurrentProcessId()) + "." +
                std::to_string(GetTickCount64()) + "." + std::to_string(attempt);
            // CREATE_NEW: never an existing file, never through a link.
            const HANDLE handle = CreateFileA(candidate.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
                    continue;
                }
                errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
                return nullptr;
            }
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
            std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
            if (stream == nullptr) {
                if (fd >= 0) {
                    _close(fd);
                } else {
                    CloseHandle(handle);
                }
                DeleteFileA(candidate.c_str());
                return nullptr;
            }
            path = candidate;
            return stream;
        }
        errno = EEXIST;
        return nullptr;
    }

  private:
    PortError lastError_ = PortError::None;
};

}  // namespace

Platform& nativePlatform() {
    static Win32Platform instance;
    return instance;
}

}  // namespace tessaril
