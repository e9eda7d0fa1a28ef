// SPDX-License-Identifier: Apache-2.0
#pragma once
// The port catalogue: which COM numbers this machine can address, the device
// behind each and who is behind that device, without opening a port for use.

#include <string>
#include <vector>

namespace tessaril {

// COM numbers run from 1 to this: the device name "\\.\COMn" must fit a
// 16-character area, so a number has at most 8 digits.
constexpr int kLargestComNumber = 99999999;
constexpr bool isComNumber(long long number) {
    return number >= 1 && number <= kLargestComNumber;
}
// The COM number that `digits` writes, digits only; 0 when it writes none.
int comNumberFromDigits(const std::string& digits);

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
    std::string detail;  // the system's words when it is not free
    PortIdentity identity;
};

class PortCatalogueFacet {
  public:
    virtual ~PortCatalogueFacet() = default;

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

    // True when a port stands behind COM `comNumber` now: a device listed when
    // the tool started may have been unplugged since. A port held by another
    // program is there all the same.
    virtual bool portIsThere(int comNumber) = 0;
};

}  // namespace tessaril
