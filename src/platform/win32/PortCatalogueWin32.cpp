// SPDX-License-Identifier: Apache-2.0
// The Win32 port catalogue: COM1 to COM256 tried one by one, and who is behind
// each as the device manager knows it.

// <windows.h> first: the device manager's headers build on its types.
#include "platform/win32/Win32Facets.h"

#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/PortIdentity.h"

namespace tessaril::win32 {
namespace {

// COM1 to COM256: the range Windows' port-number database hands out by default.
constexpr int kListedPortCount = 256;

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

class Win32PortCatalogue final : public PortCatalogueFacet {
  public:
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

    bool portIsThere(int comNumber) override {
        if (portDevice(comNumber).empty()) {
            return false;
        }
        // Windows names a device for every number; only an open tells whether a
        // port answers to it. A port held by another program is there all the same.
        char name[kDeviceNameSize];
        deviceName(comNumber, name);
        const HANDLE handle = openDevice(name);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            return true;
        }
        return portErrorOf(GetLastError()) != PortError::Missing;
    }
};

}  // namespace

std::unique_ptr<PortCatalogueFacet> makePortCatalogue() {
    return std::make_unique<Win32PortCatalogue>();
}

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

}  // namespace tessaril::win32
