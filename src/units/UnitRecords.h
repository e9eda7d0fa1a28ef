// SPDX-License-Identifier: Apache-2.0
#pragma once
// Several units updated at once: one child process of this program per unit,
// each a --port --json run, and what the parent makes of their events. The
// records and the views are here so that the parent's loop stays small and
// each part can be tested on its own.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Platform.h"

namespace units {

using Json = nlohmann::ordered_json;

// One unit as its child's events describe it.
struct UnitRecord {
    // Its port, by one name for each use:
    std::string given;      // as the operator named it ("usb-sn:A1B2C3", "COM3"), else as listed
    std::string childPort;  // what its child is given after --port: as given, or the device found
    std::string label;      // its name in lines, file names and events: "ttyUSB0", "COM3"
    std::string device;     // the system's device, as its child's events name it
    // The adapter behind the port (serial number and location), as the
    // listing or the child's port event told it; empty when unknown.
    tessaril::PortIdentity adapter;
    int baudRate = 0;  // known before the update (given, or found by probing); 0: probe
    std::string role;  // "TX", "RX"; empty until identified
    int revision = 0;
    int deviceCode = -1;
    std::string firmwareBefore;
    std::string fpga;  // "A7 1.2": its model and FPGA version
    std::string firmwareAfter;
    Json images = Json::array();
    std::string phase;  // what it is doing: "identifying", "logic", "firmware", "restart", ...
    int percent = -1;
    bool ended = false;
    bool hasResult = false;
    int status = -1;
    std::string message;
    // Why it failed, as its result names it: the kind ("port-lost"), the step
    // and what came or was refused.
    std::string cause;
    std::string step;
    std::string detail;
    // "incomplete: <reason>" when the unit's trace or console log stopped
    // being writable part way; empty when whole.
    std::string traceState;
    std::string logState;
    double seconds = 0.0;
    int retries = 0;  // upload phases sent again after a retryable failure
    // When the attempt began on the calendar: the moment its child told its
    // start; 0 until it did.
    std::time_t startedAt = 0;
    // Its console log and trace, as its child was given them; empty: none.
    std::string consoleLog;
    std::string trace;
    // A station's unit told from the one before it on its socket by its
    // answers alone: it took that one's place between two probes.
    bool swapped = false;
};

// Takes one event of the unit's child into its record. The record keeps each
// value as the child told it (the record files hold exact values; `phase`,
// `traceState` and `logState`, which are only words to show, are kept
// printable); every function below
// that puts them in words makes them printable (tessaril::printableText).
void takeEvent(UnitRecord& unit, const Json& event);

// "TX rev 1 XC7A100": what the unit is, as far as it is known.
std::string variantOf(const UnitRecord& unit);

// The event in words, for a log's line: "logic 40 % (439040 of 1097584 bytes)".
// A `probing` child only looks for its unit, and is told so.
std::string describeEvent(const Json& event, bool probing = false);

// The unit's line on a terminal: port, variant, phase, percent, seconds, result;
// after an `identify` run (a dry run), what its update would do.
std::string statusLine(const UnitRecord& unit, double seconds, bool identify = false);

// Why the unit failed, in words that name its device:
// "/dev/ttyUSB2: the port was lost (adapter unplugged)"; its message when its
// result names no cause.
std::string failureInWords(const UnitRecord& unit);

// The summary table printed at the end, one row per unit; with an Adapter
// column (serial number and socket) when any unit's adapter is known. After
// `identify` runs, a unit's row says what its update would do.
std::string summaryTable(const std::vector<UnitRecord>& units, bool identify = false);

// What an update of an identified unit would do, in one line: its port and
// adapter, rate, variant, versions and the images with length and checksum.
std::string updatePlanInWords(const UnitRecord& unit);

// The summary's record of one unit (summary.json and the summary event).
Json summaryRecord(const UnitRecord& unit);

// A name for the unit's files and lines that cannot leave the log folder:
// the device's last path part, letters, digits, '.', '-' and '_' only; a COM
// number alone becomes "COM<n>". `taken` holds the names given so far.
std::string labelFor(const std::string& port, const std::vector<std::string>& taken);

// The names of a unit's files in the log folder. A label is often "COM3", and
// Windows takes "COM3.log" (any name whose stem is a device name) for the port
// itself: the stem always carries more than the label.
std::string consoleLogName(const std::string& label);  // "COM3-console.log"
std::string traceName(const std::string& label);       // "COM3-serial.trace"

}  // namespace units
