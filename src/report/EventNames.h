// SPDX-License-Identifier: Apache-2.0
#pragma once
// The names of the JSON events and of their fields, written once: the run that
// writes an event and the parent that reads its child's lines use the same
// constant, so a name cannot drift on one side only. Names never change once
// released (readers of old files rely on them); docs/json-events.md describes
// every one, and scripts/lint.sh checks that it does.

namespace report {

// --- The envelope of every line (JsonLines.h) -----------------------------------------------
inline constexpr const char* kFieldEvent = "event";
inline constexpr const char* kFieldT = "t";
// The unit a line belongs to in a several-unit run; also a summary record's unit.
inline constexpr const char* kFieldPort = "port";

// --- A run's events, in their order ---------------------------------------------------------
inline constexpr const char* kEventStart = "start";
inline constexpr const char* kEventPort = "port";
inline constexpr const char* kEventUnit = "unit";
inline constexpr const char* kEventImage = "image";
inline constexpr const char* kEventReady = "ready";
inline constexpr const char* kEventProgress = "progress";
inline constexpr const char* kEventTransferred = "transferred";
inline constexpr const char* kEventRestart = "restart";
inline constexpr const char* kEventVerified = "verified";
inline constexpr const char* kEventRetry = "retry";
inline constexpr const char* kEventSkipped = "skipped";
inline constexpr const char* kEventProbe = "probe";
inline constexpr const char* kEventResult = "result";
// Written by a several-unit run and a station, after their children's events.
inline constexpr const char* kEventSummary = "summary";
inline constexpr const char* kEventAttempt = "attempt";

// --- The fields of a run's events -----------------------------------------------------------
// start
inline constexpr const char* kFieldTool = "tool";
inline constexpr const char* kFieldVersion = "version";
inline constexpr const char* kFieldFirmware = "firmware";
inline constexpr const char* kFieldFast = "fast";
// port (a run's, and the port listing's)
inline constexpr const char* kFieldCom = "com";
inline constexpr const char* kFieldDevice = "device";
inline constexpr const char* kFieldBaud = "baud";
inline constexpr const char* kFieldFound = "found";
inline constexpr const char* kFieldAdapterSerial = "adapter_serial";
inline constexpr const char* kFieldAdapterLocation = "adapter_location";
// unit
inline constexpr const char* kFieldRole = "role";
inline constexpr const char* kFieldRevision = "revision";
inline constexpr const char* kFieldIdentity = "identity";
inline constexpr const char* kFieldModel = "model";
inline constexpr const char* kFieldFpga = "fpga";
inline constexpr const char* kFieldSeconds = "seconds";
// image, ready, progress, transferred
inline constexpr const char* kFieldPhase = "phase";
inline constexpr const char* kFieldIndex = "index";
inline constexpr const char* kFieldFile = "file";
inline constexpr const char* kFieldLength = "length";
inline constexpr const char* kFieldChecksum = "checksum";
inline constexpr const char* kFieldBytes = "bytes";
inline constexpr const char* kFieldTotal = "total";
inline constexpr const char* kFieldPercent = "percent";
inline constexpr const char* kFieldBytesPerSecond = "bytes_per_second";
// restart, verified
inline constexpr const char* kFieldSeen = "seen";
inline constexpr const char* kFieldText = "text";
inline constexpr const char* kFieldExpected = "expected";
inline constexpr const char* kFieldMatches = "matches";
// retry, skipped, result
inline constexpr const char* kFieldAttempt = "attempt";
inline constexpr const char* kFieldCause = "cause";
inline constexpr const char* kFieldStep = "step";
inline constexpr const char* kFieldDetail = "detail";
inline constexpr const char* kFieldStatus = "status";
inline constexpr const char* kFieldMessage = "message";
inline constexpr const char* kFieldRetries = "retries";
inline constexpr const char* kFieldTrace = "trace";
inline constexpr const char* kFieldLog = "log";
// probe
inline constexpr const char* kFieldAnswered = "answered";

// The phases as the events name them ("phase").
inline constexpr const char* kPhaseLogic = "logic";
inline constexpr const char* kPhaseFirmware = "firmware";
inline constexpr const char* kPhaseRestart = "restart";
// A transfer outside the two upload phases.
inline constexpr const char* kPhaseData = "data";

// --- The port listing (--list-ports --json), beside com and device --------------------------
inline constexpr const char* kFieldState = "state";
inline constexpr const char* kFieldUsb = "usb";
inline constexpr const char* kFieldVendorId = "vendor_id";
inline constexpr const char* kFieldProductId = "product_id";
inline constexpr const char* kFieldManufacturer = "manufacturer";
inline constexpr const char* kFieldProduct = "product";
inline constexpr const char* kFieldSerialNumber = "serial_number";
inline constexpr const char* kFieldLocation = "location";
inline constexpr const char* kFieldDriver = "driver";

// --- The several-unit records: summary, summary.json, attempt, attempts.jsonl ---------------
inline constexpr const char* kFieldUnits = "units";
inline constexpr const char* kFieldGiven = "given";
inline constexpr const char* kFieldDeviceCode = "device_code";
inline constexpr const char* kFieldVariant = "variant";
inline constexpr const char* kFieldFirmwareBefore = "firmware_before";
inline constexpr const char* kFieldFirmwareAfter = "firmware_after";
inline constexpr const char* kFieldImages = "images";
inline constexpr const char* kFieldCauseText = "cause_text";
inline constexpr const char* kFieldConsoleLog = "console_log";
inline constexpr const char* kFieldConsoleLogState = "console_log_state";
inline constexpr const char* kFieldTraceState = "trace_state";
inline constexpr const char* kFieldUpdated = "updated";
inline constexpr const char* kFieldFailed = "failed";
inline constexpr const char* kFieldSkipped = "skipped";
inline constexpr const char* kFieldTime = "time";
inline constexpr const char* kFieldStation = "station";
inline constexpr const char* kFieldFpgaBefore = "fpga_before";
inline constexpr const char* kFieldLogicLength = "logic_length";
inline constexpr const char* kFieldLogicChecksum = "logic_checksum";
inline constexpr const char* kFieldFirmwareLength = "firmware_length";
inline constexpr const char* kFieldFirmwareChecksum = "firmware_checksum";
inline constexpr const char* kFieldToolVersion = "tool_version";
inline constexpr const char* kFieldStarted = "started";
inline constexpr const char* kFieldSwapped = "swapped";
// Every attempt record's id, and who made the attempt and what for.
inline constexpr const char* kFieldAttemptId = "attempt_id";
inline constexpr const char* kFieldOperator = "operator";
inline constexpr const char* kFieldWorkOrder = "work_order";
inline constexpr const char* kFieldLot = "lot";

// The yield report (--yield --json, and the CSV's columns).
inline constexpr const char* kFieldYieldSources = "sources";
inline constexpr const char* kFieldYieldSource = "source";
inline constexpr const char* kFieldYieldRecords = "records";
inline constexpr const char* kFieldPassedOver = "passed_over";
inline constexpr const char* kFieldYieldSince = "since";
inline constexpr const char* kFieldYieldUntil = "until";
inline constexpr const char* kFieldDuplicates = "duplicates";
inline constexpr const char* kFieldCounted = "counted";
inline constexpr const char* kFieldStations = "stations";
inline constexpr const char* kFieldYieldAttempts = "attempts";
inline constexpr const char* kFieldFirstPassYield = "first_pass_yield";
inline constexpr const char* kFieldFinalYield = "final_yield";
inline constexpr const char* kFieldYieldFailures = "failures";
inline constexpr const char* kFieldSockets = "sockets";
inline constexpr const char* kFieldYieldAdapters = "adapters";
inline constexpr const char* kFieldFailureRate = "failure_rate";
inline constexpr const char* kFieldPValue = "p_value";
inline constexpr const char* kFieldFlagged = "flagged";
inline constexpr const char* kFieldCycleTimes = "cycle_times";
inline constexpr const char* kFieldMedianSeconds = "median_seconds";
inline constexpr const char* kFieldP90Seconds = "p90_seconds";
inline constexpr const char* kFieldSection = "section";

// --- The database records (--records): the records event, and the record's ids ---------------
inline constexpr const char* kEventRecords = "records";
inline constexpr const char* kFieldWaiting = "waiting";
inline constexpr const char* kFieldSince = "since";
inline constexpr const char* kFieldForwarded = "forwarded";
inline constexpr const char* kFieldError = "error";
inline constexpr const char* kFieldUrl = "url";

// --- The station's board (--board): its state, as /api/state and the stream send it ---------
inline constexpr const char* kFieldRunning = "running";
inline constexpr const char* kFieldCounts = "counts";
inline constexpr const char* kFieldUnitsPerHour = "units_per_hour";
inline constexpr const char* kFieldName = "name";
inline constexpr const char* kFieldElapsed = "elapsed";
inline constexpr const char* kFieldFirstPass = "first_pass";
inline constexpr const char* kFieldYield = "yield";

}  // namespace report
