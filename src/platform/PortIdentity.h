// SPDX-License-Identifier: Apache-2.0
#pragma once
// Who stands behind a serial port, read from what the system publishes about
// its devices: Linux's sysfs tree, and the strings of Windows' device manager.
// Pure functions over their inputs (a sysfs root, the strings themselves), so
// that a test runs them on a made-up tree or on a table of strings on any
// machine; the platforms call them with the real ones.

#include <string>

#include "platform/Platform.h"

namespace tessaril {

// --- Linux: sysfs ------------------------------------------------------------------------

// The identity of tty `name` ("ttyUSB0") from the sysfs tree at `sysfsRoot`
// ("/sys"): for a USB adapter its ids and strings from the USB device, the
// location as the USB interface's name on the bus ("1-1.3:1.0": the hub ports
// from the root, then the configuration and the interface, so that each port of
// a many-port adapter has its own), and the driver's name. A tty that is no USB
// device gets only its driver; one sysfs does not know gets nothing.
PortIdentity sysfsPortIdentity(const std::string& sysfsRoot, const std::string& name);

// What sysfs says of the UART behind tty `name`.
enum class UartPresence {
    Present,  // a UART of a known type
    Absent,   // type 0, PORT_UNKNOWN: the kernel made the device for a UART that is not there
    Unknown,  // no type to read (no sysfs, or no serial core driver behind it)
};
UartPresence sysfsUartPresence(const std::string& sysfsRoot, const std::string& name);

// --- Windows: the device manager's strings ------------------------------------------------

// The vendor and product ids a hardware or instance id carries, as four
// lower-case hex digits each: "USB\VID_0403&PID_6001&REV_0600" and
// "FTDIBUS\COMPORT&VID_0403&PID_6001" and "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"
// give "0403" and "6001". False, both left as they were, when it carries no pair.
bool usbIdsFromDeviceId(const std::string& id, std::string& vendorId, std::string& productId);

// True when `instanceId` names a USB device itself ("USB\VID_0403&PID_6001\A50285BI"),
// not one interface of a composite device ("USB\VID_2341&PID_0043&MI_00\6&1A2B&0&0000")
// nor a device of another bus.
bool isUsbDeviceInstanceId(const std::string& instanceId);

// The adapter's serial number in a USB device's instance id: its last part,
// unless Windows made that up because the device has no serial number (then it
// holds an '&': "5&2C8A0F3B&0&3"). Empty when there is none.
std::string serialFromInstanceId(const std::string& instanceId);

// The socket a USB device sits in: the first of its location paths (`paths` as
// the registry holds them, strings each ended by a NUL:
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)"), which stays true across
// restarts; else its location information ("Port_#0003.Hub_#0004"). Empty when
// neither says anything.
std::string locationFromDeviceStrings(const std::string& paths, const std::string& information);

// How an adapter is told in words.
enum class AdapterWords {
    // "0403:6001 FT232R USB UART, serial A1B2C3, at 1-1.3"; "no USB identity"
    // when the system knows none: what a selector was compared with.
    Full,
    // "A1B2C3 at 1-1.3", "" when unknown: a cell of a table or a board.
    Short,
    // "0403:6001 serial A1B2C3 at 1-1.3": the Adapter line of a --port run.
    RunLine,
};
// The adapter in words, the one way each place tells it; its strings are the
// adapter maker's choice, so they come out printable (printableText).
std::string adapterInWords(const PortIdentity& identity, AdapterWords style = AdapterWords::Full);

}  // namespace tessaril
