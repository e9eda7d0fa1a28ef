// SPDX-License-Identifier: Apache-2.0
// What the parent of several units makes of their children's events.

#include "units/UnitRecords.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "TessarilFwUpgrade.h"
#include "units/PortSelectors.h"

namespace units {

namespace {

// A child's event may lack a field or carry another type: what the parent
// reads then is empty, never an exception.
std::string text(const Json& event, const char* field) {
    return event.contains(field) && event.at(field).is_string() ? event.at(field).get<std::string>()
                                                                : std::string();
}

long long number(const Json& event, const char* field, long long otherwise = 0) {
    return event.contains(field) && event.at(field).is_number() ? event.at(field).get<long long>()
                                                                : otherwise;
}

double seconds(const Json& event, const char* field) {
    return event.contains(field) && event.at(field).is_number() ? event.at(field).get<double>()
                                                                : 0.0;
}

bool flag(const Json& event, const char* field) {
    return event.contains(field) && event.at(field).is_boolean() && event.at(field).get<bool>();
}

// "12.3 s"
std::string secondsText(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.1f s", value);
    return buffer;
}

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
    if (value.size() >= width) {
        return value.substr(0, width - 1) + " ";
    }
    return value + std::string(width - value.size(), ' ');
}

// A unit left as it was, being already at the firmware this tool carries.
bool skipped(const UnitRecord& unit) {
    return unit.cause == failureKindName(FailureKind::AlreadyCurrent);
}

}  // namespace

void takeEvent(UnitRecord& unit, const Json& event) {
    const std::string name = text(event, "event");
    if (name == "port") {
        unit.device = text(event, "device");
        unit.baudRate = static_cast<int>(number(event, "baud"));
        unit.phase = "identifying";
        // What the parent's listing told stays when the child knows less.
        if (!text(event, "adapter_serial").empty()) {
            unit.adapter.serialNumber = text(event, "adapter_serial");
        }
        if (!text(event, "adapter_location").empty()) {
            unit.adapter.location = text(event, "adapter_location");
        }
    } else if (name == "unit") {
        unit.role = text(event, "role");
        unit.revision = static_cast<int>(number(event, "revision"));
        unit.deviceCode = static_cast<int>(number(event, "device", -1));
        unit.firmwareBefore = text(event, "firmware");
        const std::string model = text(event, "model");
        const std::string fpga = text(event, "fpga");
        unit.fpga = model + (model.empty() || fpga.empty() ? "" : " ") + fpga;
    } else if (name == "image") {
        Json image;
        for (const char* field : {"phase", "index", "file", "length", "checksum"}) {
            if (event.contains(field)) {
                image[field] = event.at(field);
            }
        }
        unit.images.push_back(std::move(image));
        unit.phase = text(event, "phase");
        unit.percent = -1;
    } else if (name == "progress") {
        unit.phase = text(event, "phase");
        unit.percent = static_cast<int>(number(event, "percent"));
    } else if (name == "restart") {
        unit.phase = flag(event, "seen") ? "checking" : "restart";
    } else if (name == "verified") {
        unit.firmwareAfter = text(event, "firmware");
    } else if (name == "retry") {
        unit.phase = text(event, "phase");
        unit.percent = -1;
        unit.retries = static_cast<int>(number(event, "attempt", 2)) - 1;
    } else if (name == "skipped") {
        unit.firmwareAfter = text(event, "firmware");  // left as it was
        unit.phase = "skipped";
    } else if (name == "result") {
        unit.hasResult = true;
        unit.status = static_cast<int>(number(event, "status", EXIT_STATUS_UPDATE_FAILED));
        unit.message = text(event, "message");
        unit.cause = text(event, "cause");
        unit.step = text(event, "step");
        unit.detail = text(event, "detail");
        unit.traceState = text(event, "trace");
        unit.logState = text(event, "log");
        unit.retries = static_cast<int>(number(event, "retries", unit.retries));
        if (unit.device.empty()) {
            unit.device = text(event, "device");  // a port that could not be opened
        }
        unit.seconds = seconds(event, "seconds");
        unit.phase = "done";
    }
}

std::string variantOf(const UnitRecord& unit) {
    if (unit.role.empty()) {
        return "?";
    }
    std::string variant = unit.role + " rev " + std::to_string(unit.revision);
    if (const char* device = deviceName(unit.deviceCode)) {
        variant += std::string(" ") + device;
    } else if (unit.deviceCode >= 0) {
        variant += " device " + std::to_string(unit.deviceCode);
    }
    return variant;
}

std::string describeEvent(const Json& event, bool probing) {
    const std::string name = text(event, "event");
    if (probing && name == "start") {
        return "probing";
    }
    if (probing && name == "result" && number(event, "status") != EXIT_STATUS_SUCCESS) {
        return "no unit answered";
    }
    if (name == "start") {
        return "started, uploading firmware " + text(event, "firmware");
    }
    if (name == "port") {
        return "unit answers on " + text(event, "device") + " at " +
               std::to_string(number(event, "baud")) + " baud (" + text(event, "found") + ")";
    }
    if (name == "unit") {
        return text(event, "role") + " revision " + std::to_string(number(event, "revision")) +
               ", firmware " + text(event, "firmware") + ", FPGA " + text(event, "model") + " " +
               text(event, "fpga") + ", device " + std::to_string(number(event, "device"));
    }
    if (name == "image") {
        return text(event, "phase") + " image " + text(event, "file") + ", " +
               std::to_string(number(event, "length")) + " bytes, checksum " +
               std::to_string(number(event, "checksum"));
    }
    if (name == "ready") {
        return text(event, "phase") + ": Ready after " + secondsText(seconds(event, "seconds"));
    }
    if (name == "progress") {
        std::string line =
            text(event, "phase") + " " + std::to_string(number(event, "percent")) + " %";
        if (event.contains("bytes")) {
            line += " (" + std::to_string(number(event, "bytes")) + " of " +
                    std::to_string(number(event, "total")) + " bytes)";
        }
        return line;
    }
    if (name == "transferred") {
        return text(event, "phase") + ": " + std::to_string(number(event, "bytes")) +
               " bytes taken in " + secondsText(seconds(event, "seconds")) + " (" +
               std::to_string(number(event, "bytes_per_second")) + " bytes/s)";
    }
    if (name == "restart") {
        return flag(event, "seen")
                   ? "restarted after " + secondsText(seconds(event, "seconds"))
                   : "start-up text not seen after " + secondsText(seconds(event, "seconds"));
    }
    if (name == "verified") {
        const std::string firmware = text(event, "firmware");
        return flag(event, "matches")
                   ? "reports firmware " + firmware + ", as uploaded"
                   : "reports firmware " + (firmware.empty() ? std::string("?") : firmware) +
                         ", not " + text(event, "expected");
    }
    if (name == "retry") {
        return text(event, "phase") + ": trying again (attempt " +
               std::to_string(number(event, "attempt")) + ") after " +
               failureKindWords(failureKindFromName(text(event, "cause")));
    }
    if (name == "skipped") {
        return "skipped: already at firmware " + text(event, "firmware");
    }
    if (name == "result") {
        return "status " + std::to_string(number(event, "status")) + ": " + text(event, "message");
    }
    return text(event, "event");
}

std::string statusLine(const UnitRecord& unit, double secondsSoFar) {
    std::string line = cell(unit.label, 12) + cell(variantOf(unit), 18);
    if (unit.hasResult || unit.ended) {
        line += unit.status != EXIT_STATUS_SUCCESS ? "status " + std::to_string(unit.status)
                : skipped(unit)                    ? std::string("skipped")
                                                   : std::string("updated");
        line += "  " + secondsText(unit.seconds > 0.0 ? unit.seconds : secondsSoFar);
        if (unit.status != EXIT_STATUS_SUCCESS) {
            line += "  " + failureInWords(unit);
        }
        return line;
    }
    line += cell(unit.phase.empty() ? std::string("waiting") : unit.phase, 12);
    char percent[16] = "     ";
    if (unit.percent >= 0) {
        std::snprintf(percent, sizeof(percent), "%3d %%", unit.percent);
    }
    line += std::string(percent) + "  " + secondsText(secondsSoFar);
    return line;
}

std::string failureInWords(const UnitRecord& unit) {
    if (unit.cause.empty()) {
        return unit.message;
    }
    const std::string words = failureKindWords(failureKindFromName(unit.cause));
    return unit.device.empty() ? words : unit.device + ": " + words;
}

std::string summaryTable(const std::vector<UnitRecord>& units, bool identify) {
    const bool adapters = std::any_of(units.begin(), units.end(), [](const UnitRecord& unit) {
        return !adapterInWords(unit.adapter, AdapterWords::Short).empty();
    });
    std::string table = cell("Port", 12) + (adapters ? cell("Adapter", 24) : std::string()) +
                        cell("Variant", 18) + cell("Firmware", 20) + cell("Seconds", 9) +
                        "Result\r\n";
    for (const UnitRecord& unit : units) {
        const bool succeeded = unit.status == EXIT_STATUS_SUCCESS;
        const std::string before = unit.firmwareBefore.empty() ? "?" : unit.firmwareBefore;
        // An identified unit's row names the version an update would bring.
        const std::string after = identify && succeeded        ? FIRMWARE_VERSION_TO_UPLOAD
                                  : unit.firmwareAfter.empty() ? "?"
                                                               : unit.firmwareAfter;
        const std::string result =
            std::to_string(unit.status) + " " +
            (succeeded ? std::string(identify        ? "identified"
                                     : skipped(unit) ? "skipped, already current"
                                                     : "updated")
                       : failureInWords(unit));
        char secondsCell[16];
        std::snprintf(secondsCell, sizeof(secondsCell), "%7.1f  ", unit.seconds);
        table += cell(unit.label, 12);
        if (adapters) {
            const std::string adapter = adapterInWords(unit.adapter, AdapterWords::Short);
            table += cell(adapter.empty() ? "-" : adapter, 24);
        }
        table += cell(variantOf(unit), 18);
        std::string firmware = before;
        firmware += " -> ";
        firmware += after;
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
    const char* separator = " ";
    for (const Json& image : unit.images) {
        line += separator + text(image, "phase") + " " + text(image, "file") + " (" +
                std::to_string(number(image, "length")) + " bytes, checksum " +
                std::to_string(number(image, "checksum")) + ")";
        separator = ", ";
    }
    if (unit.images.empty()) {
        line += " nothing known";
    }
    return line;
}

Json summaryRecord(const UnitRecord& unit) {
    Json record;
    record["port"] = unit.label;
    record["given"] = unit.given;
    record["device"] = unit.device;
    record["adapter_serial"] = unit.adapter.serialNumber;
    record["adapter_location"] = unit.adapter.location;
    record["baud"] = unit.baudRate;
    record["role"] = unit.role;
    record["revision"] = unit.revision;
    record["device_code"] = unit.deviceCode;
    record["variant"] = variantOf(unit);
    record["firmware_before"] = unit.firmwareBefore;
    record["firmware_after"] = unit.firmwareAfter;
    record["fpga"] = unit.fpga;
    record["images"] = unit.images;
    record["seconds"] = unit.seconds;
    record["status"] = unit.status;
    record["message"] = unit.message;
    record["retries"] = unit.retries;
    if (!unit.cause.empty()) {
        record["cause"] = unit.cause;
        record["cause_text"] = failureInWords(unit);
        record["step"] = unit.step;
        record["detail"] = unit.detail;
    }
    if (!unit.traceState.empty()) {
        record["trace_state"] = unit.traceState;
    }
    if (!unit.logState.empty()) {
        record["console_log_state"] = unit.logState;
    }
    return record;
}

std::string consoleLogName(const std::string& label) {
    return label + "-console.log";
}

std::string traceName(const std::string& label) {
    return label + "-serial.trace";
}

std::string labelFor(const std::string& port, const std::vector<std::string>& taken) {
    std::string label;
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
        label = "COM" + port;
    } else {
        const size_t slash = port.find_last_of("/\\");
        label = slash == std::string::npos ? port : port.substr(slash + 1);
        // "/dev/pts/3" is "pts_3": a number alone says little.
        const bool numbered =
            !label.empty() && label.find_first_not_of("0123456789") == std::string::npos;
        if (numbered && slash != std::string::npos && slash > 0) {
            const size_t parent = port.find_last_of("/\\", slash - 1);
            label = port.substr(parent == std::string::npos ? 0 : parent + 1,
                                slash - (parent == std::string::npos ? 0 : parent + 1)) +
                    "_" + label;
        }
    }
    for (char& c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) == 0 && c != '.' && c != '-' && c != '_') {
            c = '_';
        }
    }
    if (label.empty() || label == "." || label == "..") {
        label = "port";
    }
    const std::string base = label;
    for (int n = 2; std::find(taken.begin(), taken.end(), label) != taken.end(); ++n) {
        label = base + "-" + std::to_string(n);
    }
    return label;
}

}  // namespace units
