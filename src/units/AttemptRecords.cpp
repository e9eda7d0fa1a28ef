// SPDX-License-Identifier: Apache-2.0
// A station's per-attempt records, in JSON Lines and in CSV.

#include "units/AttemptRecords.h"

#include <cstdio>
#include <string>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"

#ifndef TESSARIL_TOOL_VERSION
#define TESSARIL_TOOL_VERSION "unknown"
#endif

namespace units {

namespace {

// The fields of a record, in order: the CSV's columns. `port` is the device,
// as readers of earlier records know it; `device`, added last, names it as the
// summary and the events do.
const char* const kFields[] = {
    "time",           "station",      "port",           "adapter_serial",  "adapter_location",
    "role",           "revision",     "device_code",    "firmware_before", "fpga_before",
    "firmware_after", "logic_length", "logic_checksum", "firmware_length", "firmware_checksum",
    "retries",        "seconds",      "status",         "cause",           "message",
    "tool_version",   "device"};

// The first image of `phase` the unit's child announced; null when none.
const Json* imageOf(const UnitRecord& unit, const char* phase) {
    for (const Json& image : unit.images) {
        if (image.contains("phase") && image.at("phase") == phase) {
            return &image;
        }
    }
    return nullptr;
}

Json fieldOf(const Json* image, const char* field) {
    return image != nullptr && image->contains(field) ? image->at(field) : Json();
}

// A CSV field: quoted when it holds a comma, a quote or a line break, its
// quotes doubled.
std::string csvField(const Json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (!value.is_null()) {
        text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

}  // namespace

std::string localIsoTime(std::time_t when) {
    const std::tm local = tessaril::platform().localTime(when);
    const std::tm utc = tessaril::platform().universalTime(when);
    // The offset from the two broken-down times: %z is not ISO 8601 everywhere.
    long offset = (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L;
    if (local.tm_year != utc.tm_year) {
        offset += local.tm_year > utc.tm_year ? 86400L : -86400L;
    } else if (local.tm_yday != utc.tm_yday) {
        offset += local.tm_yday > utc.tm_yday ? 86400L : -86400L;
    }
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return std::string(text) + zone;
}

Json attemptRecord(const UnitRecord& unit, const std::string& time, const std::string& station) {
    const Json* logic = imageOf(unit, "logic");
    const Json* firmware = imageOf(unit, "firmware");
    Json record;
    record["time"] = time;
    record["station"] = station;
    record["port"] = unit.device.empty() ? unit.childPort : unit.device;
    record["adapter_serial"] = unit.adapter.serialNumber;
    record["adapter_location"] = unit.adapter.location;
    record["role"] = unit.role;
    record["revision"] = unit.role.empty() ? Json() : Json(unit.revision);
    record["device_code"] = unit.deviceCode >= 0 ? Json(unit.deviceCode) : Json();
    record["firmware_before"] = unit.firmwareBefore;
    record["fpga_before"] = unit.fpga;
    record["firmware_after"] = unit.firmwareAfter;
    record["logic_length"] = fieldOf(logic, "length");
    record["logic_checksum"] = fieldOf(logic, "checksum");
    record["firmware_length"] = fieldOf(firmware, "length");
    record["firmware_checksum"] = fieldOf(firmware, "checksum");
    record["retries"] = unit.retries;
    record["seconds"] = unit.seconds;
    record["status"] = unit.status;
    record["cause"] = unit.cause;
    record["message"] = unit.message;
    record["tool_version"] = TESSARIL_TOOL_VERSION;
    record["device"] = record["port"];
    return record;
}

std::string attemptCsvHeader() {
    std::string line;
    for (const char* field : kFields) {
        line += (line.empty() ? "" : ",") + std::string(field);
    }
    return line + "\r\n";
}

std::string attemptCsvRow(const Json& record) {
    std::string line;
    bool first = true;
    for (const char* field : kFields) {
        line += (first ? "" : ",") + csvField(record.contains(field) ? record.at(field) : Json());
        first = false;
    }
    return line + "\r\n";
}

bool appendAttempt(const std::string& dir, const Json& record, std::string& problem) {
    const std::string jsonPath = dir + "/attempts.jsonl";
    const std::string csvPath = dir + "/attempts.csv";
    const bool csvIsNew = !tessaril::platform().pathExists(csvPath);
    problem.clear();
    if (!tessaril::platform().appendDurably(
            jsonPath, record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")) {
        problem = jsonPath;
    }
    const std::string row = (csvIsNew ? attemptCsvHeader() : std::string()) + attemptCsvRow(record);
    if (!tessaril::platform().appendDurably(csvPath, row)) {
        problem += (problem.empty() ? "" : " and ") + csvPath;
    }
    return problem.empty();
}

}  // namespace units
