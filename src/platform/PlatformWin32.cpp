// SPDX-License-Identifier: Apache-2.0
// The Win32 platform: serial ports through the communications API of kernel32,
// the console through the standard handles and the C runtime, child processes
// through CreateProcess.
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

#include <cfgmgr32.h>
#include <conio.h>
#include <devpropdef.h>
#include <fcntl.h>
#include <io.h>
#include <setupapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PortIdentity.h"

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
    if (closing) {
        noteTermination();  // Windows ends the process soon: no second chance
    } else {
        noteInterruption();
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

// --- Who is behind a port: the device manager's Ports class ---------------------------------

// A device node's registry property as the registry holds it (strings with
// their NULs); empty when the node has none.
std::string nodeProperty(DEVINST node, ULONG property) {
    std::vector<char> buffer(512);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ULONG length = static_cast<ULONG>(buffer.size());
        ULONG type = 0;
        const CONFIGRET result =
            CM_Get_DevNode_Registry_PropertyA(node, property, &type, buffer.data(), &length, 0);
        if (result == CR_SUCCESS) {
            return std::string(buffer.data(), std::min<size_t>(length, buffer.size()));
        }
        if (result != CR_BUFFER_SMALL) {
            break;
        }
        buffer.resize(length);
    }
    return "";
}

// The first string of a property: up to its first NUL.
std::string firstString(const std::string& raw) {
    return raw.substr(0, raw.find('\0'));
}

std::string instanceId(DEVINST node) {
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    return CM_Get_Device_IDA(node, id, static_cast<ULONG>(sizeof id), 0) == CR_SUCCESS
               ? std::string(id)
               : std::string();
}

// The product string the USB device itself reports ("FT232R USB UART"), which
// Windows keeps since Windows 7; empty when it has none.
std::string busReportedDescription(DEVINST node) {
    // DEVPKEY_Device_BusReportedDeviceDesc, spelt out: the header's definition
    // needs a GUID library the program does not otherwise link.
    static const DEVPROPKEY kBusReportedDeviceDesc = {
        {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};
    wchar_t text[256] = {};
    ULONG length = static_cast<ULONG>(sizeof text) - sizeof(wchar_t);
    DEVPROPTYPE type = 0;
    if (CM_Get_DevNode_PropertyW(node, &kBusReportedDeviceDesc, &type,
                                 reinterpret_cast<PBYTE>(text), &length, 0) != CR_SUCCESS ||
        type != DEVPROP_TYPE_STRING) {
        return "";
    }
    char utf8[512] = {};
    const int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8,
                                            static_cast<int>(sizeof utf8), nullptr, nullptr);
    return written > 0 ? std::string(utf8) : std::string();
}

// What the device manager knows of the port device `port`: its driver and
// strings, and from the USB device it belongs to (itself, or an ancestor:
// an FTDI port hangs below its USB device, a CDC port below its interface) the
// ids, the serial number and the socket.
PortIdentity identityOfNode(DEVINST port) {
    PortIdentity identity;
    identity.driver = firstString(nodeProperty(port, CM_DRP_SERVICE));
    identity.manufacturer = firstString(nodeProperty(port, CM_DRP_MFG));
    identity.product = firstString(nodeProperty(port, CM_DRP_DEVICEDESC));
    identity.usb = usbIdsFromDeviceId(firstString(nodeProperty(port, CM_DRP_HARDWAREID)),
                                      identity.vendorId, identity.productId);
    DEVINST at = port;
    for (int depth = 0; depth < 4; ++depth) {
        const std::string id = instanceId(at);
        if (isUsbDeviceInstanceId(id)) {
            identity.usb = true;
            if (identity.vendorId.empty()) {
                usbIdsFromDeviceId(id, identity.vendorId, identity.productId);
            }
            identity.serialNumber = serialFromInstanceId(id);
            identity.location = locationFromDeviceStrings(
                nodeProperty(at, CM_DRP_LOCATION_PATHS),
                firstString(nodeProperty(at, CM_DRP_LOCATION_INFORMATION)));
            const std::string product = busReportedDescription(at);
            if (!product.empty()) {
                identity.product = product;
            }
            break;
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, at, 0) != CR_SUCCESS) {
            break;
        }
        at = parent;
    }
    return identity;
}

// The name a port device goes by ("COM7"), from its device key; empty when none.
std::string portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return "";
    }
    char name[64] = {};
    DWORD size = static_cast<DWORD>(sizeof name) - 1;
    DWORD type = 0;
    const LSTATUS result =
        RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<LPBYTE>(name), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? std::string(name) : std::string();
}

// The identity of every present port of the Ports class, by its COM number.
// Under Wine, or without the class, the map may be empty: the ports are still
// listed, with less said of them.
std::map<int, PortIdentity> portIdentities() {
    std::map<int, PortIdentity> found;
    GUID classes[4] = {};
    DWORD count = 0;
    if (SetupDiClassGuidsFromNameA("Ports", classes, 4, &count) == FALSE || count == 0) {
        return found;
    }
    const HDEVINFO set = SetupDiGetClassDevsA(&classes[0], nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return found;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device) != FALSE; ++index) {
        const std::string name = portNameOf(set, device);
        if (name.size() > 3 && _strnicmp(name.c_str(), "COM", 3) == 0) {
            const int number = comNumberFromDigits(name.substr(3));
            if (number > 0) {
                found[number] = identityOfNode(device.DevInst);
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const size_t length = std::strlen(prefix);
    return text.size() >= length && _strnicmp(text.c_str(), prefix, length) == 0;
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted
// when it is empty or holds a blank or a quote; inside quotes, the backslashes
// before a quote, or before the closing one, doubled.
std::string quoteArgument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, '\\');
    quoted.push_back('"');
    return quoted;
}

std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& argument : argv) {
        line += (line.empty() ? "" : " ") + quoteArgument(argument);
    }
    return line;
}

// A child started by startProcess, as long as it has not been released.
struct Child {
    HANDLE process = nullptr;
    HANDLE output = nullptr;  // the read end of its standard output
    DWORD id = 0;             // its process id, which is also its group's
    bool outputEnded = false;
};

// A handle the child inherits, opened for it alone.
HANDLE openForChild(const char* path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherited{};
    inherited.nLength = sizeof inherited;
    inherited.bInheritHandle = TRUE;
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void closeIfOpen(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}

// Creates the process with exactly `handles` inherited: the inheritable handles
// of anything else in this process stay out of it.
bool createWithHandles(const std::string& program, std::string& line, STARTUPINFOA& startup,
                       std::vector<HANDLE>& handles, PROCESS_INFORMATION& created) {
    SIZE_T size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size == 0 || InitializeProcThreadAttributeList(attributes, 1, 0, &size) == FALSE) {
        return false;
    }
    bool started = false;
    if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                  handles.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE) {
        STARTUPINFOEXA extended{};
        extended.StartupInfo = startup;
        extended.StartupInfo.cb = sizeof extended;
        extended.lpAttributeList = attributes;
        // Its own group: Ctrl-C is off in it, and Ctrl-Break reaches it only
        // when this process passes one on (or one is pressed at the console).
        started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                 nullptr, &extended.StartupInfo, &created) != FALSE;
    }
    DeleteProcThreadAttributeList(attributes);
    return started;
}

class Win32Platform final : public Platform {
  public:
    Win32Platform() {
        // Text mode would turn every "\r\n" of the tool's messages into "\r\r\n".
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
        // Several units at once redraw their lines in place with VT sequences,
        // which a Windows console interprets only when asked to.
        const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        if (output != INVALID_HANDLE_VALUE && GetConsoleMode(output, &mode) != FALSE) {
            SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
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
        const std::map<int, PortIdentity> identities = portIdentities();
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
            const auto identity = identities.find(number);
            if (identity != identities.end()) {
                status.identity = identity->second;
            }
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

    PortIdentity portIdentity(int comNumber) override {
        const std::map<int, PortIdentity> identities = portIdentities();
        const auto found = identities.find(comNumber);
        return found == identities.end() ? PortIdentity{} : found->second;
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
        writeConsoleStream(stderr, text, length, errorStreamFailure_);
    }

    std::string consoleErrorWriteFailure() override { return errorStreamFailure_; }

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
        // An interruption that comes during the sleep ends it (the event is
        // set once per interruption); one from before does not, so a caller
        // that keeps sleeping once stopped still sleeps.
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

    bool appendDurably(const std::string& path, const std::string& text) override {
        // FILE_APPEND_DATA alone: every write lands at the end of the file.
        const HANDLE handle =
            CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return false;
        }
        size_t written = 0;
        while (written < text.size()) {
            DWORD step = 0;
            const DWORD wanted =
                static_cast<DWORD>(std::min<size_t>(text.size() - written, 1U << 20));
            if (WriteFile(handle, text.data() + written, wanted, &step, nullptr) == 0 ||
                step == 0) {
                break;
            }
            written += step;
        }
        const bool flushed = written == text.size() && FlushFileBuffers(handle) != 0;
        return CloseHandle(handle) != 0 && flushed;
    }

    std::string hostName() override {
        char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = sizeof name;
        return GetComputerNameA(name, &size) != 0 ? std::string(name, size) : std::string();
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

    ProcessHandle startProcess(const std::vector<std::string>& argv,
                               const std::string& errorPath) override {
        if (argv.empty()) {
            return kNoProcess;
        }
        // Only the child's ends are inheritable, and only while it starts.
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (CreatePipe(&readEnd, &writeEnd, nullptr, 65536) == FALSE) {
            return kNoProcess;
        }
        SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        const HANDLE input = openForChild("NUL", GENERIC_READ, OPEN_EXISTING);
        // Shared for reading: the operator may look at the messages as they come.
        SECURITY_ATTRIBUTES inherited{};
        inherited.nLength = sizeof inherited;
        inherited.bInheritHandle = TRUE;
        const HANDLE errors =
            errorPath.empty()
                ? openForChild("NUL", GENERIC_WRITE, OPEN_EXISTING)
                : CreateFileA(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        PROCESS_INFORMATION created{};
        bool started = input != INVALID_HANDLE_VALUE && errors != INVALID_HANDLE_VALUE;
        if (started) {
            STARTUPINFOA startup{};
            startup.cb = sizeof startup;
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = input;
            startup.hStdOutput = writeEnd;
            startup.hStdError = errors;
            std::vector<HANDLE> handles = {input, writeEnd, errors};
            std::string line = commandLine(argv);
            started = createWithHandles(argv[0], line, startup, handles, created);
        }
        // The child holds its own copies now: the pipe ends when it and its
        // children have closed theirs.
        closeIfOpen(input);
        closeIfOpen(errors);
        CloseHandle(writeEnd);
        if (!started) {
            CloseHandle(readEnd);
            return kNoProcess;
        }
        // Children end with this process, even one killed outright: they are
        // in a job that closes with its last handle, held here.
        if (jobOfChildren_ == nullptr) {
            jobOfChildren_ = CreateJobObjectA(nullptr, nullptr);
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (jobOfChildren_ != nullptr) {
                SetInformationJobObject(jobOfChildren_, JobObjectExtendedLimitInformation, &limits,
                                        sizeof limits);
            }
        }
        if (jobOfChildren_ != nullptr) {
            AssignProcessToJobObject(jobOfChildren_, created.hProcess);
        }
        CloseHandle(created.hThread);
        const ProcessHandle process = nextProcess_++;
        children_[process] = Child{created.hProcess, readEnd, created.dwProcessId, false};
        return process;
    }

    bool readProcessOutput(ProcessHandle process, std::string& output) override {
        Child* child = childOf(process);
        if (child == nullptr || child->outputEnded) {
            return false;
        }
        char bytes[65536];
        while (true) {
            DWORD waiting = 0;
            if (PeekNamedPipe(child->output, nullptr, 0, nullptr, &waiting, nullptr) == FALSE) {
                break;  // broken: every writer has gone, and all it held has been read
            }
            if (waiting == 0) {
                // A child gone whose own children still hold the pipe has ended
                // its output all the same.
                if (WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0) {
                    return true;
                }
                break;
            }
            DWORD got = 0;
            const DWORD wanted = waiting < sizeof bytes ? waiting : DWORD{sizeof bytes};
            if (ReadFile(child->output, bytes, wanted, &got, nullptr) == FALSE) {
                break;
            }
            output.append(bytes, got);
        }
        child->outputEnded = true;
        return false;
    }

    bool processEnded(ProcessHandle process, int& status) override {
        const Child* child = childOf(process);
        DWORD code = 0;
        if (child == nullptr || WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0 ||
            GetExitCodeProcess(child->process, &code) == FALSE) {
            return false;
        }
        // Ended by Ctrl-Break's default handling: an interruption, as the tool's
        // own status for one says.
        constexpr DWORD kControlCExit = 0xC000013AUL;
        status = code == kControlCExit ? 130 : static_cast<int>(code);
        return true;
    }

    void interruptProcess(ProcessHandle process) override {
        const Child* child = childOf(process);
        if (child != nullptr && WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0) {
            GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child->id);
        }
    }

    void terminateProcess(ProcessHandle process) override {
        // Each Ctrl-Break counts once in the child: two stop it mid-transfer too.
        interruptProcess(process);
        interruptProcess(process);
    }

    void killProcess(ProcessHandle process) override {
        if (const Child* child = childOf(process)) {
            TerminateProcess(child->process, 130);
        }
    }

    long ownProcessId() override { return static_cast<long>(GetCurrentProcessId()); }

    // The children are in a job object that ends them when this process ends.
    void stopWithParent(long) override {}

    void releaseProcess(ProcessHandle process) override {
        Child* child = childOf(process);
        if (child == nullptr) {
            return;
        }
        if (WaitForSingleObject(child->process, 0) != WAIT_OBJECT_0) {
            TerminateProcess(child->process, 130);
        }
        CloseHandle(child->process);
        CloseHandle(child->output);
        children_.erase(process);
    }

    std::string ownProgramPath() override {
        // Beyond MAX_PATH when the system allows long paths: the name is cut
        // short when it does not fit, so the buffer grows until it does.
        std::string path(MAX_PATH, '\0');
        while (path.size() <= 32768) {
            const DWORD length =
                GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (length == 0) {
                return std::string();
            }
            if (length < path.size()) {
                path.resize(length);
                return path;
            }
            path.resize(path.size() * 2);
        }
        return std::string();
    }

  private:
    Child* childOf(ProcessHandle process) {
        const auto found = children_.find(process);
        return found == children_.end() ? nullptr : &found->second;
    }

    PortError lastError_ = PortError::None;
    std::map<ProcessHandle, Child> children_;
    ProcessHandle nextProcess_ = 1;
    HANDLE jobOfChildren_ = nullptr;  // ends every child when this process ends
    std::string errorStreamFailure_;
};

}  // namespace

Platform& nativePlatform() {
    static Win32Platform instance;
    return instance;
}

}  // namespace tessaril
