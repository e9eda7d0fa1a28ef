// SPDX-License-Identifier: Apache-2.0
// A station's per-attempt records, in JSON Lines and in CSV.

#include "units/AttemptRecords.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "report/Console.h"
#include "report/EventNames.h"
#include "units/AttemptIds.h"

#ifndef TESSARIL_TOOL_VERSION
#define TESSARIL_TOOL_VERSION "unknown"
#endif

namespace units {

namespace {

// The fields of a record, in order: the CSV's columns. `port` is the device,
// as readers of earlier records know it; `device`, added last, names it as the
// summary and the events do.
const char* const kFields[] = {report::kFieldTime,
                               report::kFieldStation,
                               report::kFieldPort,
                               report::kFieldAdapterSerial,
                               report::kFieldAdapterLocation,
                               report::kFieldRole,
                               report::kFieldRevision,
                               report::kFieldDeviceCode,
                               report::kFieldFirmwareBefore,
                               report::kFieldFpgaBefore,
                               report::kFieldFirmwareAfter,
                               report::kFieldLogicLength,
                               report::kFieldLogicChecksum,
                               report::kFieldFirmwareLength,
                               report::kFieldFirmwareChecksum,
                               report::kFieldRetries,
                               report::kFieldSeconds,
                               report::kFieldStatus,
                               report::kFieldCause,
                               report::kFieldMessage,
                               report::kFieldToolVersion,
                               report::kFieldDevice,
                               report::kFieldStarted,
                               report::kFieldConsoleLog,
                               report::kFieldTrace,
                               report::kFieldSwapped,
                               report::kFieldAttemptId,
                               report::kFieldStep,
                               report::kFieldOperator,
                               report::kFieldWorkOrder,
                               report::kFieldLot};

// The first image of `phase` the unit's child announced; null when none.
const Json* imageOf(const UnitRecord& unit, const char* phase) {
    for (const Json& image : unit.images) {
        if (image.contains(report::kFieldPhase) && image.at(report::kFieldPhase) == phase) {
            return &image;
        }
    }
    return nullptr;
}

// A file of the attempt as the records' folder reaches it: its run's folder
// and its name ("2026-12-14T15-04-05/COM3-console.log"); null when none.
Json inRecordsFolder(const std::string& path) {
    const size_t name = path.find_last_of("/\\");
    if (path.empty() || name == std::string::npos || name == 0) {
        return path.empty() ? Json() : Json(path);
    }
    const size_t run = path.find_last_of("/\\", name - 1);
    return path.substr(run == std::string::npos ? 0 : run + 1);
}

Json fieldOf(const Json* image, const char* field) {
    return image != nullptr && image->contains(field) ? image->at(field) : Json();
}

}  // namespace

// A CSV field: quoted when it holds a comma, a semicolon (the separator of
// spreadsheets in many locales), a quote or a line break, its quotes doubled.
// Text that a spreadsheet would take for a formula (a leading "=", "+", "-",
// "@", tab or CR) gets a leading "'", as OWASP advises against CSV injection:
// the cell then shows the text and computes nothing. Numbers are numbers.
std::string csvField(const Json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
        if (!text.empty() && std::string("=+-@\t\r").find(text.front()) != std::string::npos) {
            text.insert(0, 1, '\'');
        }
    } else if (!value.is_null()) {
        text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (text.find_first_of(",;\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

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

AttemptContext attemptContextOf(const UnitsRunOptions& options) {
    AttemptContext context;
    context.station = !options.station.empty() ? options.station : tessaril::platform().hostName();
    if (context.station.empty()) {
        context.station = "station";
    }
    context.operatorName = options.operatorName;
    context.workOrder = options.workOrder;
    context.lot = options.lot;
    return context;
}

Json attemptRecord(const UnitRecord& unit, const std::string& time, const std::string& station) {
    AttemptContext context;
    context.station = station;
    return attemptRecord(unit, time, context);
}

Json attemptRecord(const UnitRecord& unit, const std::string& time, const AttemptContext& context) {
    const Json* logic = imageOf(unit, report::kPhaseLogic);
    const Json* firmware = imageOf(unit, report::kPhaseFirmware);
    Json record;
    record[report::kFieldTime] = time;
    record[report::kFieldStation] = context.station;
    record[report::kFieldPort] = unit.device.empty() ? unit.childPort : unit.device;
    record[report::kFieldAdapterSerial] = unit.adapter.serialNumber;
    record[report::kFieldAdapterLocation] = unit.adapter.location;
    record[report::kFieldRole] = unit.role;
    record[report::kFieldRevision] = unit.role.empty() ? Json() : Json(unit.revision);
    record[report::kFieldDeviceCode] = unit.deviceCode >= 0 ? Json(unit.deviceCode) : Json();
    record[report::kFieldFirmwareBefore] = unit.firmwareBefore;
    record[report::kFieldFpgaBefore] = unit.fpga;
    record[report::kFieldFirmwareAfter] = unit.firmwareAfter;
    record[report::kFieldLogicLength] = fieldOf(logic, report::kFieldLength);
    record[report::kFieldLogicChecksum] = fieldOf(logic, report::kFieldChecksum);
    record[report::kFieldFirmwareLength] = fieldOf(firmware, report::kFieldLength);
    record[report::kFieldFirmwareChecksum] = fieldOf(firmware, report::kFieldChecksum);
    record[report::kFieldRetries] = unit.retries;
    record[report::kFieldSeconds] = unit.seconds;
    record[report::kFieldStatus] = unit.status;
    record[report::kFieldCause] = unit.cause;
    record[report::kFieldMessage] = unit.message;
    record[report::kFieldToolVersion] = TESSARIL_TOOL_VERSION;
    record[report::kFieldDevice] = record[report::kFieldPort];
    record[report::kFieldStarted] =
        unit.startedAt != 0 ? Json(localIsoTime(unit.startedAt)) : Json();
    record[report::kFieldConsoleLog] = inRecordsFolder(unit.consoleLog);
    record[report::kFieldTrace] = inRecordsFolder(unit.trace);
    record[report::kFieldSwapped] = unit.swapped;
    record[report::kFieldAttemptId] = nextAttemptId();
    const bool failed = unit.status != EXIT_STATUS_SUCCESS;
    record[report::kFieldStep] = failed && !unit.step.empty() ? Json(unit.step) : Json();
    const auto given = [](const std::string& text) { return text.empty() ? Json() : Json(text); };
    record[report::kFieldOperator] = given(context.operatorName);
    record[report::kFieldWorkOrder] = given(context.workOrder);
    record[report::kFieldLot] = given(context.lot);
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
    return attemptCsvRow(record, std::vector<std::string>(std::begin(kFields), std::end(kFields)));
}

std::string attemptCsvRow(const Json& record, const std::vector<std::string>& columns) {
    std::string line;
    bool first = true;
    for (const std::string& field : columns) {
        line += (first ? "" : ",") + csvField(record.contains(field) ? record.at(field) : Json());
        first = false;
    }
    return line + "\r\n";
}

std::vector<std::string> csvColumnsOf(const std::string& path) {
    // A header is one line of plain names; 4 KiB holds it many times over.
    const std::string start = tessaril::platform().readFileStart(path, 4096);
    const size_t end = start.find_first_of("\r\n");
    std::vector<std::string> columns;
    if (end != std::string::npos && end > 0) {
        for (size_t from = 0; from <= end;) {
            const size_t comma = std::min(start.find(',', from), end);
            columns.push_back(start.substr(from, comma - from));
            from = comma + 1;
        }
    } else {
        columns.assign(std::begin(kFields), std::end(kFields));
    }
    return columns;
}

bool appendAttempt(const std::string& dir, const Json& record, std::string& problem) {
    // A file begun by an earlier version keeps its own columns: each row lines
    // up with the header above it (the JSON line has every field). A new or
    // empty file gets today's header, under the lock of the append itself.
    const std::string csvPath = dir + "/attempts.csv";
    const std::string row = attemptCsvRow(record, csvColumnsOf(csvPath));
    // One append for both files: the JSON line and the row land together or
    // neither does, so both files always hold the same attempts. The journal
    // goes last: its line is written once the row is on the disk, so the
    // records forwarded from it never take a line a full disk cuts back.
    return tessaril::platform().appendDurably(
        {{csvPath, row, attemptCsvHeader()},
         {dir + "/attempts.jsonl",
          record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", ""}},
        problem);
}

bool wasAttempted(const UnitRecord& unit) {
    return !(unit.status == EXIT_STATUS_PORT_FAILED &&
             unit.cause == failureKindName(FailureKind::PortBusy));
}

Json recordAttempt(const std::string& dir, const UnitRecord& unit, const AttemptContext& context) {
    Json record = attemptRecord(unit, localIsoTime(std::time(nullptr)), context);
    std::string problem;
    if (!appendAttempt(dir, record, problem)) {
        console_printf("ERROR: the attempt of %s could not be recorded in %s.\r\n",
                       unit.label.c_str(), problem.c_str());
    }
    return record;
}

}  // namespace units
