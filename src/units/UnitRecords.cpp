// SPDX-License-Identifier: Apache-2.0
// What the parent of several units makes of their children's events.

#include "units/UnitRecords.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

#include "TessarilFwUpgrade.h"
#include "platform/PrintableText.h"
#include "report/EventNames.h"
#include "units/PortSelectors.h"

namespace units {

namespace {

// A child's event may lack a field or carry another type: what the parent
// reads then is empty, never an exception.
std::string text(const Json& event, const char* field) {
    // The order of the tests matters: at() throws for a missing key and get() for a wrong type, so
    // each is reached only once the test before it has passed.
    return event.contains(field) && event.at(field).is_string() ? event.at(field).get<std::string>()
                                                                : std::string();
}

// `otherwise` stands in for a missing field, a value that is no number and one out of range alike.
// A float in range loses its fraction: 99.9 becomes 99.
long long number(const Json& event, const char* field, long long otherwise = 0) {
    if (!event.contains(field) || !event.at(field).is_number()) {
        return otherwise;
    }
    const Json& value = event.at(field);
    if (value.is_number_float()) {
        // A float past what a long long holds (1e300, NaN) has no conversion.
        const double real = value.get<double>();
        // Slightly below 2^63 (about 9.223e18), so a value that passes both comparisons can be
        // cast without overflow. A NaN fails them both and ends as `otherwise`.
        constexpr double kLimit = 9.2e18;
        return real > -kLimit && real < kLimit ? static_cast<long long>(real) : otherwise;
    }
    // The JSON library keeps large positive integers as unsigned. One above the signed maximum,
    // such as 2^63, would come out of get<long long>() as a negative number.
    if (value.is_number_unsigned() &&
        value.get<unsigned long long>() >
            static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        return otherwise;
    }
    return value.get<long long>();
}

// A missing time reads as 0.0, which statusLine takes as "not told" and replaces by the time the
// parent has measured.
double seconds(const Json& event, const char* field) {
    return event.contains(field) && event.at(field).is_number() ? event.at(field).get<double>()
                                                                : 0.0;
}

// A field as a line shows it: the child passes on what its unit said.
std::string shown(const Json& event, const char* field) {
    return tessaril::printableText(text(event, field));
}

// Only a JSON true counts: the number 1 or the string "true" gives false, as a missing field does.
bool flag(const Json& event, const char* field) {
    return event.contains(field) && event.at(field).is_boolean() && event.at(field).get<bool>();
}

// "12.3 s"
std::string secondsText(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.1f s", value);
    return buffer;
}

// An unknown code gives a null pointer, not a text, so that variantOf can tell the cases apart and
// show the number instead.
const char* deviceName(int code) {
    switch (code) {
        case DEVICE_XC7A100_484:
            return "XC7A100";
        case DEVICE_XC7A35_484:
            return "XC7A35";
        default:
            return nullptr;
    }
}

// A cell of the summary table: `value` cut or padded to `width`.
std::string cell(const std::string& value, size_t width) {
    // A value exactly as wide as the cell is cut too, so that a blank always parts it from the
    // next column: at width 12, a text of 12 characters keeps its first 11.
    if (value.size() >= width) {
        return value.substr(0, width - 1) + " ";
    }
    return value + std::string(width - value.size(), ' ');
}

// A unit left as it was, being already at the firmware this tool carries.
bool skipped(const UnitRecord& unit) {
    // A cause does not by itself mean failure: a unit left alone can end with success and still
    // carry this one. The callers therefore look at the status first and ask this only of a
    // success.
    return unit.cause == failureKindName(FailureKind::AlreadyCurrent);
}

// What an update of a unit identified by a dry run would do.
std::string dryRunWords(const UnitRecord& unit) {
    // The versions are compared as plain text, not by order: a newer firmware, an older one and an
    // unknown one (empty) all give "would send".
    return unit.firmwareBefore == FIRMWARE_VERSION_TO_UPLOAD
               ? std::string("already current")
               : std::string("would send " FIRMWARE_VERSION_TO_UPLOAD);
}

}  // namespace

// Called once for each event, in the order the child tells them, since later events build on
// earlier ones. An event of a kind not handled here leaves the record unchanged.
void takeEvent(UnitRecord& unit, const Json& event) {
    const std::string name = text(event, report::kFieldEvent);
    if (name == report::kEventStart && unit.startedAt == 0) {
        // The time comes from the parent's clock, not from the event, and is set once: a second
        // start event matches none of the branches below.
        unit.startedAt = std::time(nullptr);
    } else if (name == report::kEventPort) {
        unit.device = text(event, report::kFieldDevice);
        // Without a rate in the event this becomes 0, and findUnits then drops the port even if
        // its probe ended with success.
        unit.baudRate = static_cast<int>(number(event, report::kFieldBaud));
        unit.phase = "identifying";
        // What the parent's listing told stays when the child knows less.
        if (!text(event, report::kFieldAdapterSerial).empty()) {
            unit.adapter.serialNumber = text(event, report::kFieldAdapterSerial);
        }
        if (!text(event, report::kFieldAdapterLocation).empty()) {
            unit.adapter.location = text(event, report::kFieldAdapterLocation);
        }
    } else if (name == report::kEventUnit) {
        unit.role = text(event, report::kFieldRole);
        unit.revision = static_cast<int>(number(event, report::kFieldRevision));
        // The same field name holds the device path in a port event and a numeric code here. The
        // default is -1, not 0, because variantOf shows any code from 0 up as a real one.
        unit.deviceCode = static_cast<int>(number(event, report::kFieldDevice, -1));
        unit.firmwareBefore = text(event, report::kFieldFirmware);
        const std::string model = text(event, report::kFieldModel);
        const std::string fpga = text(event, report::kFieldFpga);
        // The blank goes in only between two known parts: "A7" and "1.2" give "A7 1.2", while "A7"
        // alone stays "A7".
        unit.fpga = model + (model.empty() || fpga.empty() ? "" : " ") + fpga;
    } else if (name == report::kEventImage) {
        Json image;
        // Only fields the child really sent are copied, with their own types, so the summary shows
        // no invented lengths or checksums. The order of this list is the order of the keys in the
        // output.
        for (const char* field : {report::kFieldPhase, report::kFieldIndex, report::kFieldFile,
                                  report::kFieldLength, report::kFieldChecksum}) {
            if (event.contains(field)) {
                image[field] = event.at(field);
            }
        }
        unit.images.push_back(std::move(image));
        unit.phase = shown(event, report::kFieldPhase);
        // A new image has no progress yet: -1 makes statusLine leave the percent column blank
        // instead of showing the last image's figure.
        unit.percent = -1;
    } else if (name == report::kEventProgress) {
        unit.phase = shown(event, report::kFieldPhase);
        unit.percent = static_cast<int>(number(event, report::kFieldPercent));
    } else if (name == report::kEventRestart) {
        unit.phase = flag(event, report::kFieldSeen) ? "checking" : "restart";
    } else if (name == report::kEventVerified) {
        unit.firmwareAfter = text(event, report::kFieldFirmware);
    } else if (name == report::kEventRetry) {
        unit.phase = shown(event, report::kFieldPhase);
        unit.percent = -1;
        // Attempts count from 1 with the first try included, so attempt 3 means 2 retries. A retry
        // event without a number is taken as attempt 2, hence 1 retry.
        unit.retries = static_cast<int>(number(event, report::kFieldAttempt, 2)) - 1;
    } else if (name == report::kEventSkipped) {
        unit.firmwareAfter = text(event, report::kFieldFirmware);  // left as it was
        unit.phase = "skipped";
    } else if (name == report::kEventResult) {
        unit.hasResult = true;
        // A result that does not state its status counts as a failed update, never as a success.
        // ChildRunner::checkEnd may still replace the value by the exit status of the process.
        unit.status =
            static_cast<int>(number(event, report::kFieldStatus, EXIT_STATUS_UPDATE_FAILED));
        unit.message = text(event, report::kFieldMessage);
        unit.cause = text(event, report::kFieldCause);
        unit.step = text(event, report::kFieldStep);
        unit.detail = text(event, report::kFieldDetail);
        // Words for a warning line, not values: kept printable, as `phase` is.
        unit.traceState = shown(event, report::kFieldTrace);
        unit.logState = shown(event, report::kFieldLog);
        // The count gathered from retry events is the fallback, so a result that leaves the field
        // out does not reset it to 0.
        unit.retries = static_cast<int>(number(event, report::kFieldRetries, unit.retries));
        if (unit.device.empty()) {
            unit.device = text(event, report::kFieldDevice);  // a port that could not be opened
        }
        unit.seconds = seconds(event, report::kFieldSeconds);
        unit.phase = "done";
    }
}

std::string variantOf(const UnitRecord& unit) {
    // An empty role is the sign that no unit event has come, so the default revision 0 is not
    // shown as if the unit had told it.
    if (unit.role.empty()) {
        return "?";
    }
    std::string variant =
        tessaril::printableText(unit.role) + " rev " + std::to_string(unit.revision);
    // A known code adds its name, as in "TX rev 1 XC7A100"; an unknown one adds "device" and its
    // number; a negative one adds nothing, which leaves "TX rev 1".
    if (const char* device = deviceName(unit.deviceCode)) {
        variant += std::string(" ") + device;
    } else if (unit.deviceCode >= 0) {
        variant += " device " + std::to_string(unit.deviceCode);
    }
    return variant;
}

namespace {

// Texts go into the line exactly as the child sent them. describeEvent makes the whole line
// printable afterwards, so call that one and not this.
std::string eventInWords(const Json& event, bool probing) {
    const std::string name = text(event, report::kFieldEvent);
    if (probing && name == report::kEventStart) {
        return "probing";
    }
    // The probing cases must stand before the general ones, which match the same event names. A
    // probe that succeeds is not caught here and gets the usual status line further down.
    if (probing && name == report::kEventResult &&
        number(event, report::kFieldStatus) != EXIT_STATUS_SUCCESS) {
        return "no unit answered";
    }
    if (name == report::kEventStart) {
        return "started, uploading firmware " + text(event, report::kFieldFirmware);
    }
    if (name == report::kEventPort) {
        return "unit answers on " + text(event, report::kFieldDevice) + " at " +
               std::to_string(number(event, report::kFieldBaud)) + " baud (" +
               text(event, report::kFieldFound) + ")";
    }
    if (name == report::kEventUnit) {
        return text(event, report::kFieldRole) + " revision " +
               std::to_string(number(event, report::kFieldRevision)) + ", firmware " +
               text(event, report::kFieldFirmware) + ", FPGA " + text(event, report::kFieldModel) +
               " " + text(event, report::kFieldFpga) + ", device " +
               std::to_string(number(event, report::kFieldDevice));
    }
    if (name == report::kEventImage) {
        return text(event, report::kFieldPhase) + " image " + text(event, report::kFieldFile) +
               ", " + std::to_string(number(event, report::kFieldLength)) + " bytes, checksum " +
               std::to_string(number(event, report::kFieldChecksum));
    }
    if (name == report::kEventReady) {
        return text(event, report::kFieldPhase) + ": Ready after " +
               secondsText(seconds(event, report::kFieldSeconds));
    }
    if (name == report::kEventProgress) {
        std::string line = text(event, report::kFieldPhase) + " " +
                           std::to_string(number(event, report::kFieldPercent)) + " %";
        // The byte counts are optional: without them the line ends after the percentage, as in
        // "logic 40 %".
        if (event.contains(report::kFieldBytes)) {
            line += " (" + std::to_string(number(event, report::kFieldBytes)) + " of " +
                    std::to_string(number(event, report::kFieldTotal)) + " bytes)";
        }
        return line;
    }
    if (name == report::kEventTransferred) {
        return text(event, report::kFieldPhase) + ": " +
               std::to_string(number(event, report::kFieldBytes)) + " bytes taken in " +
               secondsText(seconds(event, report::kFieldSeconds)) + " (" +
               std::to_string(number(event, report::kFieldBytesPerSecond)) + " bytes/s)";
    }
    if (name == report::kEventRestart) {
        return flag(event, report::kFieldSeen)
                   ? "restarted after " + secondsText(seconds(event, report::kFieldSeconds))
                   : "start-up text not seen after " +
                         secondsText(seconds(event, report::kFieldSeconds));
    }
    if (name == report::kEventVerified) {
        const std::string firmware = text(event, report::kFieldFirmware);
        return flag(event, report::kFieldMatches)
                   ? "reports firmware " + firmware + ", as uploaded"
                   : "reports firmware " + (firmware.empty() ? std::string("?") : firmware) +
                         ", not " + text(event, report::kFieldExpected);
    }
    if (name == report::kEventRetry) {
        // The event carries the cause by its short name; it is turned back into a kind to get the
        // wording that failureInWords uses too.
        return text(event, report::kFieldPhase) + ": trying again (attempt " +
               std::to_string(number(event, report::kFieldAttempt)) + ") after " +
               failureKindWords(failureKindFromName(text(event, report::kFieldCause)));
    }
    if (name == report::kEventSkipped) {
        return "skipped: already at firmware " + text(event, report::kFieldFirmware);
    }
    if (name == report::kEventResult) {
        return "status " + std::to_string(number(event, report::kFieldStatus)) + ": " +
               text(event, report::kFieldMessage);
    }
    // An event without wording of its own is shown by its bare name, so it still leaves a line in
    // the log.
    return text(event, report::kFieldEvent);
}

}  // namespace

std::string describeEvent(const Json& event, bool probing) {
    // Every text of the event is the child's, some of it its unit's.
    return tessaril::printableText(eventInWords(event, probing));
}

std::string statusLine(const UnitRecord& unit, double secondsSoFar, bool identify) {
    std::string line = cell(unit.label, 12) + cell(variantOf(unit), 18);
    if (unit.hasResult || unit.ended) {
        // The status is tested first, so a failed unit shows its number in a dry run too.
        // "updated" remains for a success that was neither a dry run nor skipped.
        line += unit.status != EXIT_STATUS_SUCCESS ? "status " + std::to_string(unit.status)
                : identify                         ? dryRunWords(unit)
                : skipped(unit)                    ? std::string("skipped")
                                                   : std::string("updated");
        line += "  " + secondsText(unit.seconds > 0.0 ? unit.seconds : secondsSoFar);
        if (unit.status != EXIT_STATUS_SUCCESS) {
            line += "  " + failureInWords(unit);
        }
        return line;
    }
    // A dry run's child tells the images it would send as an update's would.
    line += cell(identify && !unit.phase.empty() ? std::string("identifying")
                 : unit.phase.empty()            ? std::string("waiting")
                                                 : unit.phase,
                 12);
    // The five blanks are as wide as " 40 %" or "100 %", so the seconds stay in their column
    // whether or not a percentage is known.
    char percent[16] = "     ";
    if (unit.percent >= 0) {
        std::snprintf(percent, sizeof(percent), "%3d %%", unit.percent);
    }
    line += std::string(percent) + "  " + secondsText(secondsSoFar);
    return line;
}

std::string failureInWords(const UnitRecord& unit) {
    // Without a cause the message is all there is. With one, the fixed wording for its kind is
    // used and the message is left out.
    if (unit.cause.empty()) {
        return tessaril::printableText(unit.message);
    }
    const std::string words = failureKindWords(failureKindFromName(unit.cause));
    return unit.device.empty() ? words : tessaril::printableText(unit.device) + ": " + words;
}

std::string summaryTable(const std::vector<UnitRecord>& units, bool identify) {
    // Decided once for the whole table, because the heading and every row must agree on whether
    // the column exists.
    const bool adapters = std::any_of(units.begin(), units.end(), [](const UnitRecord& unit) {
        return !adapterInWords(unit.adapter, AdapterWords::Short).empty();
    });
    // The widths here (12, 24, 18, 20, 9) are repeated in the loop below; change both together or
    // the columns shift.
    std::string table = cell("Port", 12) + (adapters ? cell("Adapter", 24) : std::string()) +
                        cell("Variant", 18) + cell("Firmware", 20) + cell("Seconds", 9) +
                        "Result\r\n";
    for (const UnitRecord& unit : units) {
        const bool succeeded = unit.status == EXIT_STATUS_SUCCESS;
        const std::string before =
            unit.firmwareBefore.empty() ? "?" : tessaril::printableText(unit.firmwareBefore);
        const std::string after =
            unit.firmwareAfter.empty() ? "?" : tessaril::printableText(unit.firmwareAfter);
        // A dry run changed nothing: its row says what an update would do.
        const std::string result =
            std::to_string(unit.status) + " " +
            (succeeded ? (identify        ? "identified, " + dryRunWords(unit)
                          : skipped(unit) ? std::string("skipped, already current")
                                          : std::string("updated"))
                       : failureInWords(unit));
        char secondsCell[16];
        // Seven places and two blanks fill the 9 characters of the "Seconds" heading: 12.3 becomes
        // "   12.3  ". A value too long for the buffer is cut, not written past its end.
        std::snprintf(secondsCell, sizeof(secondsCell), "%7.1f  ", unit.seconds);
        table += cell(unit.label, 12);
        if (adapters) {
            const std::string adapter = adapterInWords(unit.adapter, AdapterWords::Short);
            table += cell(adapter.empty() ? "-" : adapter, 24);
        }
        table += cell(variantOf(unit), 18);
        std::string firmware = before;
        // In a real run the cell reads "before -> after", with "?" for a side that is unknown; in
        // a dry run there is no version after it to show.
        if (!identify) {
            firmware += " -> ";
            firmware += after;
        }
        table += cell(firmware, 20);
        table += secondsCell;
        table += result;
        table += "\r\n";
    }
    return table;
}

std::string updatePlanInWords(const UnitRecord& unit) {
    std::string line = unit.label;
    const std::string adapter = adapterInWords(unit.adapter, AdapterWords::Short);
    if (!adapter.empty()) {
        line += " (adapter " + adapter + ")";
    }
    line += ": " + variantOf(unit) + " at " + std::to_string(unit.baudRate) + " baud, firmware " +
            (unit.firmwareBefore.empty() ? std::string("?") : unit.firmwareBefore) + ", FPGA " +
            (unit.fpga.empty() ? std::string("?") : unit.fpga) + "; would send";
    // The first image follows "would send" after a blank, and each later one after a comma.
    const char* separator = " ";
    for (const Json& image : unit.images) {
        line += separator + text(image, report::kFieldPhase) + " " +
                text(image, report::kFieldFile) + " (" +
                std::to_string(number(image, report::kFieldLength)) + " bytes, checksum " +
                std::to_string(number(image, report::kFieldChecksum)) + ")";
        separator = ", ";
    }
    if (unit.images.empty()) {
        line += " nothing known";
    }
    // Texts were joined as the unit gave them; this one call at the end makes the complete line
    // printable, so keep additions above it.
    return tessaril::printableText(line);
}

Json summaryRecord(const UnitRecord& unit) {
    Json record;
    // The JSON type keeps the order of insertion, so the order of these lines is the order of the
    // keys in the summary. Texts go in unchanged, except those built by variantOf and
    // failureInWords.
    record[report::kFieldPort] = unit.label;
    record[report::kFieldGiven] = unit.given;
    record[report::kFieldDevice] = unit.device;
    record[report::kFieldAdapterSerial] = unit.adapter.serialNumber;
    record[report::kFieldAdapterLocation] = unit.adapter.location;
    record[report::kFieldBaud] = unit.baudRate;
    record[report::kFieldRole] = unit.role;
    record[report::kFieldRevision] = unit.revision;
    record[report::kFieldDeviceCode] = unit.deviceCode;
    record[report::kFieldVariant] = variantOf(unit);
    record[report::kFieldFirmwareBefore] = unit.firmwareBefore;
    record[report::kFieldFirmwareAfter] = unit.firmwareAfter;
    record[report::kFieldFpga] = unit.fpga;
    record[report::kFieldImages] = unit.images;
    record[report::kFieldSeconds] = unit.seconds;
    record[report::kFieldStatus] = unit.status;
    record[report::kFieldMessage] = unit.message;
    record[report::kFieldRetries] = unit.retries;
    // These keys are absent, not empty, when there is no cause. A skipped unit has them in spite
    // of its success, since its cause is set.
    if (!unit.cause.empty()) {
        record[report::kFieldCause] = unit.cause;
        record[report::kFieldCauseText] = failureInWords(unit);
        record[report::kFieldStep] = unit.step;
        record[report::kFieldDetail] = unit.detail;
    }
    if (!unit.traceState.empty()) {
        record[report::kFieldTraceState] = unit.traceState;
    }
    if (!unit.logState.empty()) {
        record[report::kFieldConsoleLogState] = unit.logState;
    }
    return record;
}

// ChildRunner, the summary and the warning about incomplete records all get the name here, so they
// keep pointing at the same file.
std::string consoleLogName(const std::string& label) {
    return label + "-console.log";
}

std::string traceName(const std::string& label) {
    return label + "-serial.trace";
}

// The caller must add each returned label to `taken` before asking for the next one; nothing is
// remembered here.
std::string labelFor(const std::string& port, const std::vector<std::string>& taken) {
    std::string label;
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
        label = "COM" + port;
    } else {
        // Both kinds of slash count on every platform. A port without one is used whole:
        // "usb-sn:A1B2C3" ends as "usb-sn_A1B2C3".
        const size_t slash = port.find_last_of("/\\");
        label = slash == std::string::npos ? port : port.substr(slash + 1);
        // "/dev/pts/3" is "pts_3": a number alone says little.
        const bool numbered =
            !label.empty() && label.find_first_not_of("0123456789") == std::string::npos;
        // A slash at position 0 has no folder name before it, and `slash - 1` would wrap around.
        // For "/dev/pts/3" the slashes are at 8 and 4, so the 3 characters from position 5, "pts",
        // go in front.
        if (numbered && slash != std::string::npos && slash > 0) {
            const size_t parent = port.find_last_of("/\\", slash - 1);
            label = port.substr(parent == std::string::npos ? 0 : parent + 1,
                                slash - (parent == std::string::npos ? 0 : parent + 1)) +
                    "_" + label;
        }
    }
    for (char& c : label) {
        // std::isalnum is undefined for negative values, which a plain char can hold for bytes
        // above 127.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) == 0 && c != '.' && c != '-' && c != '_') {
            c = '_';
        }
    }
    // "." and ".." pass the character filter but name folders. An empty label comes from an empty
    // port or one that ends in a slash, such as "/dev/".
    if (label.empty() || label == "." || label == "..") {
        label = "port";
    }
    const std::string base = label;
    // This must follow the replacement above, which can make different ports alike: "a:b" and
    // "a_b" both become "a_b". Numbers are added to the unchanged base, giving "a_b", "a_b-2",
    // "a_b-3" and not "a_b-2-3".
    for (int n = 2; std::find(taken.begin(), taken.end(), label) != taken.end(); ++n) {
        label = base + "-" + std::to_string(n);
    }
    return label;
}

}  // namespace units
