// SPDX-License-Identifier: Apache-2.0
// Who stands behind a port: the sysfs walk on a made-up tree laid out as Linux
// lays it out, and the reading of Windows' device strings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ToolTest.h"
#include "platform/PortIdentity.h"
#include "platform/PrintableText.h"

namespace fs = std::filesystem;
using tessaril::PortIdentity;
using tessaril::UartPresence;

namespace {

// A sysfs tree in a temporary folder: devices under devices/, the class and bus
// entries as relative symbolic links into it, as the kernel makes them.
class FakeSysfs {
  public:
    FakeSysfs() {
        std::string name = (fs::temp_directory_path() / "tessaril-sysfs-XXXXXX").string();
        EXPECT_NE(::mkdtemp(name.data()), nullptr);
        root_ = name;
    }
    ~FakeSysfs() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    std::string root() const { return root_.string(); }

    void write(const std::string& file, const std::string& value) {
        const fs::path path = root_ / file;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << value << "\n";
    }

    // `link` (relative to the root) pointing at `target` (relative to the root),
    // by a relative path as sysfs has them.
    void link(const std::string& link, const std::string& target) {
        const fs::path from = root_ / link;
        fs::create_directories(from.parent_path());
        fs::create_directories(root_ / target);
        if (fs::is_symlink(from)) {
            return;  // shared by several devices, made once
        }
        fs::create_directory_symlink(fs::relative(root_ / target, from.parent_path()), from);
    }

    // A USB device at bus path `busPath` below the xHCI controller, with its
    // strings (an empty one is left out, as the kernel leaves out a string the
    // device does not have).
    std::string usbDevice(const std::string& busPath, const std::string& vendor,
                          const std::string& product, const std::string& serial) {
        std::string dir = "devices/pci0000:00/0000:00:04.0/usb1";
        std::string path;
        // 1-1.3 sits below 1-1, which sits below the root hub usb1.
        for (size_t at = busPath.find_first_of("-."); at != std::string::npos;
             at = busPath.find('.', at + 1)) {
            path = busPath.substr(0, busPath.find('.', at + 1));
            dir += "/" + path;
        }
        write(dir + "/idVendor", vendor);
        write(dir + "/idProduct", product);
        write(dir + "/manufacturer", "QEMU");
        write(dir + "/product", "QEMU USB SERIAL");
        if (!serial.empty()) {
            write(dir + "/serial", serial);
        }
        return dir;
    }

    // ttyUSB<n> of usb-serial driver `driver` on interface `interface` of a USB device.
    void usbSerialPort(const std::string& device, const std::string& interface, int n,
                       const std::string& driver) {
        const std::string name = "ttyUSB" + std::to_string(n);
        const std::string iface = device + "/" + interface;
        write(iface + "/bInterfaceNumber", "00");
        link(iface + "/driver", "bus/usb/drivers/" + driver);
        const std::string port = iface + "/" + name;
        link(port + "/driver", "bus/usb-serial/drivers/" + driver);
        link(port + "/tty/" + name + "/device", port);
        link("class/tty/" + name, port + "/tty/" + name);
    }

    // ttyACM<n>: the tty hangs right below the interface cdc_acm drives.
    void acmPort(const std::string& device, const std::string& interface, int n) {
        const std::string name = "ttyACM" + std::to_string(n);
        const std::string iface = device + "/" + interface;
        write(iface + "/bInterfaceNumber", "00");
        link(iface + "/driver", "bus/usb/drivers/cdc_acm");
        link(iface + "/tty/" + name + "/device", iface);
        link("class/tty/" + name, iface + "/tty/" + name);
    }

    // ttyS<n> of the 8250 driver with UART type `type` (0: none there).
    void uartPort(int n, const std::string& type) {
        // Linux 6.5 on: the tty below the serial core's port and controller
        // devices, below the device the UART driver serves.
        const std::string name = "ttyS" + std::to_string(n);
        const std::string uart = "devices/platform/serial8250";
        link(uart + "/driver", "bus/platform/drivers/serial8250");
        const std::string ctrl = uart + "/serial8250:0";
        link(ctrl + "/driver", "bus/serial-base/drivers/ctrl");
        const std::string port = ctrl + "/serial8250:0." + std::to_string(n);
        link(port + "/driver", "bus/serial-base/drivers/port");
        const std::string tty = port + "/tty/" + name;
        link(tty + "/device", port);
        if (!type.empty()) {
            write(tty + "/type", type);
        }
        link("class/tty/" + name, tty);
    }

  private:
    fs::path root_;
};

TEST(PortIdentity, SysfsGivesEachPortItsAdapter) {
    FakeSysfs sysfs;
    const std::string ftdi = sysfs.usbDevice("1-1.3", "0403", "6001", "TSL0001");
    sysfs.usbSerialPort(ftdi, "1-1.3:1.0", 0, "ftdi_sio");
    // A two-port adapter: one device, two interfaces, two ttys.
    const std::string dual = sysfs.usbDevice("1-1.4", "0403", "6010", "FT2X");
    sysfs.usbSerialPort(dual, "1-1.4:1.0", 1, "ftdi_sio");
    sysfs.usbSerialPort(dual, "1-1.4:1.1", 2, "ftdi_sio");
    // An adapter that has no serial number, right on the root hub.
    const std::string bare = sysfs.usbDevice("1-2", "1A86", "7523", "");
    sysfs.usbSerialPort(bare, "1-2:1.0", 3, "ch341-uart");
    const std::string acm = sysfs.usbDevice("1-5", "2341", "0043", "95635333");
    sysfs.acmPort(acm, "1-5:1.0", 0);
    sysfs.uartPort(0, "4");

    struct Case {
        const char* name;
        bool usb;
        const char* vendor;
        const char* product;
        const char* serial;
        const char* location;
        const char* driver;
    };
    const Case cases[] = {
        {"ttyUSB0", true, "0403", "6001", "TSL0001", "1-1.3:1.0", "ftdi_sio"},
        {"ttyUSB1", true, "0403", "6010", "FT2X", "1-1.4:1.0", "ftdi_sio"},
        {"ttyUSB2", true, "0403", "6010", "FT2X", "1-1.4:1.1", "ftdi_sio"},
        {"ttyUSB3", true, "1a86", "7523", "", "1-2:1.0", "ch341-uart"},
        {"ttyACM0", true, "2341", "0043", "95635333", "1-5:1.0", "cdc_acm"},
        {"ttyS0", false, "", "", "", "", "serial8250"},
        {"ttyUSB9", false, "", "", "", "", ""},  // sysfs does not know it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PortIdentity identity = tessaril::sysfsPortIdentity(sysfs.root(), c.name);
        EXPECT_EQ(identity.usb, c.usb);
        EXPECT_EQ(identity.vendorId, c.vendor);
        EXPECT_EQ(identity.productId, c.product);
        EXPECT_EQ(identity.serialNumber, c.serial);
        EXPECT_EQ(identity.location, c.location);
        EXPECT_EQ(identity.driver, c.driver);
        EXPECT_EQ(identity.product, c.usb ? "QEMU USB SERIAL" : "");
        EXPECT_EQ(identity.manufacturer, c.usb ? "QEMU" : "");
    }
    EXPECT_EQ(tessaril::sysfsPortIdentity(sysfs.root() + "/none", "ttyUSB0").driver, "");
}

TEST(PortIdentity, SysfsTellsAPhantomUartFromARealOne) {
    FakeSysfs sysfs;
    sysfs.uartPort(0, "4");  // 16550A
    sysfs.uartPort(1, "0");  // PORT_UNKNOWN: no UART at that address
    sysfs.uartPort(2, "");   // a driver that publishes no type
    sysfs.uartPort(3, "x");  // not a number: not to be trusted
    sysfs.uartPort(4, "00");
    EXPECT_EQ(tessaril::sysfsUartPresence(sysfs.root(), "ttyS0"), UartPresence::Present);
    EXPECT_EQ(tessaril::sysfsUartPresence(sysfs.root(), "ttyS1"), UartPresence::Absent);
    EXPECT_EQ(tessaril::sysfsUartPresence(sysfs.root(), "ttyS2"), UartPresence::Unknown);
    EXPECT_EQ(tessaril::sysfsUartPresence(sysfs.root(), "ttyS3"), UartPresence::Unknown);
    EXPECT_EQ(tessaril::sysfsUartPresence(sysfs.root(), "ttyS4"), UartPresence::Absent);
    EXPECT_EQ(tessaril::sysfsUartPresence(sysfs.root(), "ttyS9"), UartPresence::Unknown);
}

TEST(PortIdentity, WindowsDeviceIdsGiveVendorAndProduct) {
    struct Case {
        const char* id;
        bool found;
        const char* vendor;
        const char* product;
    };
    const Case cases[] = {
        {"USB\\VID_0403&PID_6001&REV_0600", true, "0403", "6001"},
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", true, "0403", "6001"},
        {"FTDIBUS\\VID_0403+PID_6015+DK0AB1CDA\\0000", true, "0403", "6015"},
        {"USB\\VID_1A86&PID_7523\\5&2C8A0F3B&0&3", true, "1a86", "7523"},
        {"usb\\vid_10c4&pid_ea60", true, "10c4", "ea60"},
        {"ACPI\\PNP0501", false, "", ""},
        {"USB\\VID_0403", false, "", ""},
        {"USB\\VID_04G3&PID_6001", false, "", ""},   // not hex
        {"USB\\VID_04031&PID_6001", false, "", ""},  // five digits
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string vendor;
        std::string product;
        EXPECT_EQ(tessaril::usbIdsFromDeviceId(c.id, vendor, product), c.found);
        EXPECT_EQ(vendor, c.vendor);
        EXPECT_EQ(product, c.product);
    }
}

TEST(PortIdentity, WindowsInstanceIdsGiveTheSerialOnlyWhenTheDeviceHasOne) {
    struct Case {
        const char* id;
        bool usbDevice;
        const char* serial;
    };
    const Case cases[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", true, "A50285BI"},
        {"usb\\vid_2341&pid_0043\\95635333", true, "95635333"},
        // Made up by Windows: the device reports no serial number.
        {"USB\\VID_1A86&PID_7523\\5&2C8A0F3B&0&3", true, ""},
        // One interface of a composite device, not the device.
        {"USB\\VID_2341&PID_0043&MI_00\\6&1A2B3C4D&0&0000", false, ""},
        // The port FTDI's driver makes below the USB device.
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", false, ""},
        {"ACPI\\PNP0501\\1", false, ""},
        {"USB\\VID_0403&PID_6001", false, ""},
        {"USB\\ROOT_HUB30\\4&1B6C2A3&0&0", true, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(tessaril::isUsbDeviceInstanceId(c.id), c.usbDevice);
        EXPECT_EQ(tessaril::serialFromInstanceId(c.id), c.serial);
    }
}

TEST(PortIdentity, WindowsLocationPrefersTheLocationPath) {
    using namespace std::string_literals;
    struct Case {
        std::string paths;
        std::string information;
        std::string location;
    };
    const Case cases[] = {
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)\0ACPI(_SB_)#ACPI(PCI0)\0\0"s,
         "Port_#0002.Hub_#0004", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)"},
        {"", "Port_#0003.Hub_#0004", "Port_#0003.Hub_#0004"},
        {"\0\0"s, " Port_#0001.Hub_#0001\0"s, "Port_#0001.Hub_#0001"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(tessaril::locationFromDeviceStrings(c.paths, c.information), c.location);
    }
}

}  // namespace

namespace tessaril::test {
namespace {

PortStatus usbPort(int number, const std::string& device, PortStatus::State state,
                   const std::string& serial, const std::string& location) {
    PortStatus port;
    port.number = number;
    port.device = device;
    port.state = state;
    port.identity.usb = true;
    port.identity.vendorId = "0403";
    port.identity.productId = "6001";
    port.identity.manufacturer = "FTDI";
    port.identity.product = "FT232R USB UART";
    port.identity.serialNumber = serial;
    port.identity.location = location;
    port.identity.driver = "ftdi_sio";
    return port;
}

// What tells one adapter from another is on its line, and only what is known.
TEST(PortListing, EachLineNamesTheAdapter) {
    PortStatus busy = usbPort(2, "/dev/ttyUSB1", PortStatus::State::Busy, "", "1-1.4:1.0");
    busy.detail = "Device or resource busy";
    busy.identity.product.clear();
    PortStatus uart;
    uart.number = 3;
    uart.device = "/dev/ttyS0";
    uart.state = PortStatus::State::Free;
    uart.identity.driver = "serial8250";
    struct Case {
        PortStatus port;
        const char* line;
    };
    const Case cases[] = {
        {usbPort(1, "/dev/ttyUSB0", PortStatus::State::Free, "A50285BI", "1-1.3:1.0"),
         "COM1   /dev/ttyUSB0             free; USB 0403:6001, serial A50285BI, location "
         "1-1.3:1.0, product \"FT232R USB UART\"\n"},
        {busy,
         "COM2   /dev/ttyUSB1             in use: held by another process (Device or resource "
         "busy); USB 0403:6001, no serial number, location 1-1.4:1.0\n"},
        {uart, "COM3   /dev/ttyS0               free\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(portListingLine(c.port), c.line);
    }
}

TEST(PortListing, JsonLineCarriesEveryField) {
    PortStatus port =
        usbPort(4, "/dev/ttyUSB3", PortStatus::State::PermissionDenied, "TSL0003", "1-1.2:1.0");
    port.detail = "Permission denied";
    EXPECT_EQ(portListingJsonLine(port, 0.012),
              "{\"event\":\"port\",\"t\":0.012,\"com\":4,\"device\":\"/dev/ttyUSB3\","
              "\"state\":\"permission\",\"detail\":\"Permission denied\",\"usb\":true,"
              "\"vendor_id\":\"0403\",\"product_id\":\"6001\",\"manufacturer\":\"FTDI\","
              "\"product\":\"FT232R USB UART\",\"serial_number\":\"TSL0003\","
              "\"location\":\"1-1.2:1.0\",\"driver\":\"ftdi_sio\"}\n");
}

class PortListingRun : public ToolTest {};

// --json goes with --list-ports: one "port" line per port on standard output.
TEST_F(PortListingRun, JsonListsEveryPort) {
    machine.holdPort(2);
    machine.attachSilentPort(1);
    EXPECT_EQ(runArguments({"--list-ports", "--json"}), EXIT_STATUS_SUCCESS);
    std::istringstream lines(machine.console());
    std::string line;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) {
        seen.push_back(line.substr(0, line.find(",\"usb\"")));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "{\"event\":\"port\",\"t\":0.0,\"com\":1,\"device\":\"mem:COM1\","
                        "\"state\":\"free\",\"detail\":\"\"",
                        "{\"event\":\"port\",\"t\":0.0,\"com\":2,\"device\":\"mem:COM2\","
                        "\"state\":\"busy\",\"detail\":\"\""}));
}

TEST_F(PortListingRun, JsonWithNoPortWritesNoEvent) {
    EXPECT_EQ(runArguments({"--list-ports", "--json"}), EXIT_STATUS_SUCCESS);
    EXPECT_EQ(machine.console(), "");
    EXPECT_EQ(machine.consoleError(), "No serial port found on this machine.\n");
}

// Outside text made printable: what steers a terminal is shown by its value,
// printable ASCII and printable UTF-8 stay byte for byte.
TEST(PrintableText, ShowsWhatWouldSteerATerminal) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"Velkor 6G SDI EXTENDER TX >>", "Velkor 6G SDI EXTENDER TX >>"},
        {"\x1b[2J\x1b[1A", "\\x1b[2J\\x1b[1A"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"a\tb\rc\nd", "a\\tb\\rc\\nd"},
        {std::string("\0\x01\x7f", 3), "\\x00\\x01\\x7f"},
        {"Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x94\x8c",
         "Z\xc3\xbcrich \xe2\x9c\x93 \xf0\x9f\x94\x8c"},
        // C1 controls (0x9B: an 8-bit CSI), bidirectional overrides, line separators.
        {"\xc2\x9b"
         "2J \xe2\x80\xae \xe2\x80\xa8",
         "\\u009b2J \\u202e \\u2028"},
        // Not UTF-8: stray, cut, overlong, surrogate, beyond U+10FFFF.
        {"\x80 \xe2\x9c \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
         "\\x80 \\xe2\\x9c \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"\xe2\x9c", "\\xe2\\x9c"},  // cut at the end of the text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printableText(c.text), c.shown) << c.shown;
    }
    // A limit counts characters of the text, not of what shows them.
    EXPECT_EQ(printableText("ab\x1b\xe2\x9c\x93yz", 4), "ab\\x1b\xe2\x9c\x93");
    // A reply shown on its lines keeps its line ends, and only those.
    EXPECT_EQ(printableLines("Ready\r\n\x1b[2J>>\r\n"), "Ready\r\n\\x1b[2J>>\r\n");
    EXPECT_EQ(printableLines("SUCCESS\r\n"), "SUCCESS\r\n");
    EXPECT_EQ(printableLines("FAILED\rSUCCESS\n>>"), "FAILED\\rSUCCESS\n>>");
    // Where UTF-8 first breaks, for a reader that must not be given it.
    EXPECT_EQ(firstInvalidUtf8("Z\xc3\xbcrich"), std::string::npos);
    EXPECT_EQ(firstInvalidUtf8("a = '\xcd'"), 5U);
    EXPECT_EQ(firstInvalidUtf8("ok \xe2\x9c"), 3U);
}

}  // namespace
}  // namespace tessaril::test
