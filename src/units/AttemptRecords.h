// SPDX-License-Identifier: Apache-2.0
#pragma once
// A station's history: one record per attempt to update a unit, appended to
// DIR/attempts.jsonl and DIR/attempts.csv. Each is on the disk before the
// socket's next attempt starts, and nothing written is ever rewritten, so a
// crash or a power cut loses at most the attempt under way.

#include <ctime>
#include <string>
#include <vector>

#include "units/UnitRecords.h"
#include "units/Units.h"

namespace units {

// Who made a run's attempts and what for: the same in each of its records.
struct AttemptContext {
    std::string station;  // --station, else the host's name
    // --operator, --work-order, --lot; "" when not given (null in the record).
    std::string operatorName;
    std::string workOrder;
    std::string lot;
};
AttemptContext attemptContextOf(const UnitsRunOptions& options);

// "2026-12-14T15:04:05+01:00": the local time `when`, with its UTC offset.
std::string localIsoTime(std::time_t when);

// The record of one finished attempt, fields in the documented order: `time`
// is when it ended, `started` when it began; its console log and trace are
// named from DIR ("<run's folder>/COM3-console.log"); its `attempt_id` is new.
Json attemptRecord(const UnitRecord& unit, const std::string& time, const AttemptContext& context);
// The same, with nobody and nothing named but the station.
Json attemptRecord(const UnitRecord& unit, const std::string& time, const std::string& station);

// A value as one CSV field (RFC 4180 quoting, text a spreadsheet would
// compute kept as text).
std::string csvField(const Json& value);

// The CSV header line and a record's row, each with its CRLF (RFC 4180).
std::string attemptCsvHeader();
std::string attemptCsvRow(const Json& record);
// A record's row under the header `columns`; a column the record lacks is empty.
std::string attemptCsvRow(const Json& record, const std::vector<std::string>& columns);
// The columns of the CSV file `path` as its first line names them; today's
// fields when it has no header line.
std::vector<std::string> csvColumnsOf(const std::string& path);

// Appends the record to DIR/attempts.jsonl and DIR/attempts.csv (the header
// first when that file is new or empty), synced to the disk, both or neither:
// false when either could not be written, with the file and the system's
// words in `problem`, and then neither file holds any of the record.
bool appendAttempt(const std::string& dir, const Json& record, std::string& problem);

// Whether the run of `unit` that has ended was an attempt on it: not when its
// port was held by another program, for nothing was sent.
bool wasAttempted(const UnitRecord& unit);

// The attempt of `unit`, whose child has ended, recorded in DIR as it ended
// now. A record that cannot be written is said on the console ("ERROR: the
// attempt of COM3 could not be recorded in DIR/attempts.csv: ..."), and the
// run's outcome stays what its units made it. The record.
Json recordAttempt(const std::string& dir, const UnitRecord& unit, const AttemptContext& context);

}  // namespace units
