// SPDX-License-Identifier: Apache-2.0
// The yield report: the aggregator every source feeds, its statistics, and the
// report in words, in JSON and in CSV.

#include "units/Yield.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "report/EventNames.h"
#include "units/AttemptRecords.h"
#include "units/RecordsUrl.h"
#include "units/UnitRecords.h"

namespace units {

namespace {

// Turns records of update attempts, read from log folders and databases, into yield figures and
// prints them as a table, JSON or CSV. runYield checks every source, hands each to a reader
// together with one YieldAggregator, and formats what finish() returns. The aggregator drops ids
// it has met, applies the YieldFilter and keeps running counts; rates and tests wait for the end,
// since a socket or adapter is judged against its whole station. beginSource must come before the
// first add, which counts into the newest source. Moments are compared as microseconds since 1970
// in UTC.
constexpr int64_t kUsPerSecond = 1000000;
// The cause of a unit left as it was because it ran the carried firmware.
constexpr const char* kSkippedCause = "already-current";

// Days from 1970-01-01 to the civil date (Howard Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    // January and February count as the end of the year before, so a leap day is the last day of
    // its year and shifts no later month. 1970-01-01 becomes year 1969, era 4, yearOfEra 369,
    // dayOfYear 306 and dayOfEra 135080; 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is moved down by 399 first to land in the
    // era below.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

bool leapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be known to be 1 to 12, for it indexes the table; parseTimeParts tests
// the range earlier in the same condition.
int daysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// `count` digits at `at` of `text` as a number; false when they are not there.
bool digitsAt(std::string_view text, size_t at, size_t count, int& value) {
    // Tested before any character is read, so callers may ask past the end of a short text. On
    // failure `value` may hold zero or the digits read so far and must not be used.
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// A broken-down time as seconds since 1970, as if it were UTC.
int64_t secondsOf(const std::tm& time) {
    // std::tm counts years from 1900 and months from 0, while daysFromCivil takes the full year
    // and months from 1.
    return daysFromCivil(time.tm_year + 1900, static_cast<unsigned>(time.tm_mon + 1),
                         static_cast<unsigned>(time.tm_mday)) *
               86400 +
           int64_t{time.tm_hour} * 3600 + int64_t{time.tm_min} * 60 + time.tm_sec;
}

// The local time's offset from UTC at the moment `when`, in seconds.
int64_t localOffsetAt(int64_t when) {
    tessaril::Platform& machine = tessaril::platform();
    const auto moment = static_cast<std::time_t>(when);
    // The same moment is broken down twice and both results are read as UTC, so their difference
    // is the offset: 14:00 local against 12:00 universal gives 7200. Going through whole dates
    // keeps it right when the two fall on different days.
    return secondsOf(machine.localTime(moment)) - secondsOf(machine.universalTime(moment));
}

// The parts of an ISO 8601 date and time: `offsetGiven` false when the text
// has none (a local time). A date alone leaves the clock at midnight.
struct TimeParts {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int64_t fractionUs = 0;
    bool offsetGiven = false;
    int offsetSeconds = 0;
};

// Takes YYYY-MM-DD, optionally followed by THH:MM, then :SS, then a fraction if `fraction` is set,
// then Z or an offset such as +02:00. `parts` must come in fresh: the fraction is added to what is
// there, and fields the text leaves out keep their defaults. On false, `parts` may be half filled.
bool parseTimeParts(std::string_view text, bool dateAlone, bool fraction, TimeParts& parts) {
    // The order of the tests matters: the length is known before the dashes are looked at, and the
    // month is in range before daysInMonth uses it.
    if (!digitsAt(text, 0, 4, parts.year) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
        !digitsAt(text, 5, 2, parts.month) || !digitsAt(text, 8, 2, parts.day) || parts.month < 1 ||
        parts.month > 12 || parts.day < 1 || parts.day > daysInMonth(parts.year, parts.month)) {
        return false;
    }
    if (text.size() == 10) {
        return dateAlone;
    }
    // 16 is the length of YYYY-MM-DDTHH:MM, the shortest date with a time, so `at` stands just
    // behind the minutes.
    size_t at = 16;
    if (text[10] != 'T' || text.size() < 16 || text[13] != ':' ||
        !digitsAt(text, 11, 2, parts.hour) || !digitsAt(text, 14, 2, parts.minute) ||
        parts.hour > 23 || parts.minute > 59) {
        return false;
    }
    if (at < text.size() && text[at] == ':') {
        // Seconds stop at 59, so a leap second written as 60 is refused.
        if (!digitsAt(text, at + 1, 2, parts.second) || parts.second > 59) {
            return false;
        }
        at += 3;
        // Without `fraction` the point is left where it is, and the offset check below then
        // refuses the text.
        if (fraction && at < text.size() && text[at] == '.') {
            int64_t scale = kUsPerSecond;
            size_t digits = 0;
            for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
                // The first digit is worth 100000 microseconds and the sixth 1, so .25 gives
                // 200000 + 50000 = 250000. From the seventh digit on the scale is 0: further
                // digits are accepted but cut off, not rounded.
                scale /= 10;
                parts.fractionUs += (text[at] - '0') * scale;
            }
            if (digits == 0) {
                return false;
            }
        }
    }
    // The text may end after the minutes, the seconds or the fraction; offsetGiven then stays
    // false and the caller decides what a time without an offset means.
    if (at == text.size()) {
        return true;
    }
    parts.offsetGiven = true;
    if (text[at] == 'Z' && at + 1 == text.size()) {
        return true;
    }
    int hours = 0;
    int minutes = 0;
    // An offset is exactly six characters and must end the text. The length is compared before
    // text[at + 3] is read, so a cut-off offset is refused without reading past the end.
    if ((text[at] != '+' && text[at] != '-') || text.size() != at + 6 || text[at + 3] != ':' ||
        !digitsAt(text, at + 1, 2, hours) || !digitsAt(text, at + 4, 2, minutes) || hours > 23 ||
        minutes > 59) {
        return false;
    }
    // East of UTC is positive: +05:30 gives 19800, -03:00 gives -10800. Callers subtract it from
    // the civil time to reach UTC.
    parts.offsetSeconds = (text[at] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

// The clock as written, counted as if it were UTC; offsetSeconds and fractionUs are left for the
// caller to apply.
int64_t civilSeconds(const TimeParts& parts) {
    return daysFromCivil(parts.year, static_cast<unsigned>(parts.month),
                         static_cast<unsigned>(parts.day)) *
               86400 +
           int64_t{parts.hour} * 3600 + int64_t{parts.minute} * 60 + parts.second;
}

// A socket's or an adapter's count, tested against the rest of its station.
void testPlaces(std::vector<YieldPlace>& places) {
    // Each round takes one run of neighbours with the same station, so the list must come grouped
    // by station. finish() builds it from a map keyed by station first, which gives that order.
    for (size_t first = 0; first < places.size();) {
        size_t end = first;
        long stationAttempts = 0;
        long stationFailures = 0;
        while (end < places.size() && places[end].station == places[first].station) {
            stationAttempts += places[end].attempts;
            stationFailures += places[end].failures;
            ++end;
        }
        long tested = 0;
        for (size_t i = first; i < end; ++i) {
            YieldPlace& place = places[i];
            // A place with few attempts proves little, and one that holds all the attempts of its
            // station has no rest to be compared with. Neither is tested, and neither counts
            // toward the number of tests.
            place.tested =
                place.attempts >= kLeastAttemptsTested && place.attempts < stationAttempts;
            if (place.tested) {
                ++tested;
                place.pValue = fisherUpperTail(place.failures, place.attempts, stationFailures,
                                               stationAttempts);
            }
        }
        // A second pass, because the threshold depends on `tested`, which is complete only after
        // the first. With four places tested, each must fall below a quarter of kFlagAlpha.
        for (size_t i = first; i < end; ++i) {
            YieldPlace& place = places[i];
            const long rest = stationAttempts - place.attempts;
            // Bonferroni: each station's places are one family of tests.
            place.flagged =
                place.tested && place.pValue < kFlagAlpha / static_cast<double>(tested) &&
                place.failures * rest > (stationFailures - place.failures) * place.attempts;
        }
        first = end;
    }
}

// With nothing to divide by, the result is JSON null, so a reader can tell "no data" from a rate
// of 0.
Json ratio(long part, long whole) {
    return whole > 0 ? Json(static_cast<double>(part) / static_cast<double>(whole)) : Json();
}

Json textOrNull(const std::string& text) {
    return text.empty() ? Json() : Json(text);
}

// Without a station the field is left out: the JSON total has none, and yieldCsv sets its own.
Json countsJson(const YieldCounts& counts, const std::string* station = nullptr) {
    Json json;
    if (station != nullptr) {
        json[report::kFieldStation] = *station;
    }
    json[report::kFieldYieldAttempts] = counts.attempts;
    json[report::kFieldUpdated] = counts.updated;
    json[report::kFieldFailed] = counts.failed;
    json[report::kFieldSkipped] = counts.skipped;
    json[report::kFieldRetries] = counts.retries;
    // Both yields leave out skipped units, which were never written to. With 10 attempts, 2
    // skipped, 7 updated and 6 of those without a retry, they are 6 / 8 = 0.75 and 7 / 8 = 0.875.
    json[report::kFieldFirstPassYield] = ratio(counts.firstPass, counts.attempts - counts.skipped);
    json[report::kFieldFinalYield] = ratio(counts.updated, counts.attempts - counts.skipped);
    return json;
}

Json placesJson(const std::vector<YieldPlace>& places, const char* nameField) {
    Json list = Json::array();
    for (const YieldPlace& place : places) {
        Json json;
        json[report::kFieldStation] = place.station;
        json[nameField] = place.name;
        json[report::kFieldYieldAttempts] = place.attempts;
        json[report::kFieldYieldFailures] = place.failures;
        json[report::kFieldFailureRate] = ratio(place.failures, place.attempts);
        // Null marks a place that was not tested; pValue itself holds nothing meaningful then.
        json[report::kFieldPValue] = place.tested ? Json(place.pValue) : Json();
        json[report::kFieldFlagged] = place.flagged;
        list.push_back(json);
    }
    return list;
}

// The table's counterpart of ratio(): a dash where that gives null, otherwise one decimal, so 1 of
// 8 reads "12.5 %".
std::string percent(long part, long whole) {
    if (whole <= 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%",
                  100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string chance(double value) {
    char text[32];
    // Two significant digits rather than fixed decimals, so a tiny chance does not print as zero:
    // 0.0000123 reads "1.2e-05".
    std::snprintf(text, sizeof text, "%.2g", value);
    return text;
}

// Rows as columns, each as wide as its widest cell: the first `left` columns
// flush left, the rest (numbers) flush right.
std::string columns(const std::vector<std::vector<std::string>>& rows, size_t left) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; the widths grow to the longest row and never shrink.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line = " ";
        for (size_t i = 0; i < row.size(); ++i) {
            const std::string pad(widths[i] - row[i].size(), ' ');
            line += ' ';
            line += i < left ? row[i] + pad : pad + row[i];
        }
        // Flush-left cells and an empty last cell, such as a place without a flag, would otherwise
        // leave spaces at the end of the line.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line + "\n";
    }
    return out;
}

std::string shown(const std::string& text) {
    return text.empty() ? "-" : tessaril::printableText(text, 60);
}

// The order of the cells must match the heading row in yieldTable.
std::vector<std::string> countsRow(const std::string& name, const YieldCounts& counts) {
    return {shown(name),
            std::to_string(counts.attempts),
            std::to_string(counts.updated),
            std::to_string(counts.failed),
            std::to_string(counts.skipped),
            std::to_string(counts.retries),
            percent(counts.firstPass, counts.attempts - counts.skipped),
            percent(counts.updated, counts.attempts - counts.skipped)};
}

std::string placesTable(const std::vector<YieldPlace>& places, const char* nameHeading) {
    std::vector<std::vector<std::string>> rows = {
        {"Station", nameHeading, "Attempts", "Failures", "Rate", "p", "Flag"}};
    for (const YieldPlace& place : places) {
        rows.push_back({shown(place.station), shown(place.name), std::to_string(place.attempts),
                        std::to_string(place.failures), percent(place.failures, place.attempts),
                        place.tested ? chance(place.pValue) : "-",
                        place.flagged ? "STANDS OUT" : ""});
    }
    return columns(rows, 2);
}

// The CSV's columns: one table, a row per line of every section, named as
// the JSON report names its fields.
const char* const kCsvColumns[] = {report::kFieldSection,       report::kFieldStation,
                                   report::kFieldYieldSource,   report::kFieldAdapterLocation,
                                   report::kFieldAdapterSerial, report::kFieldCause,
                                   report::kFieldStep,          report::kFieldVariant,
                                   report::kFieldYieldRecords,  report::kFieldPassedOver,
                                   report::kFieldYieldAttempts, report::kFieldUpdated,
                                   report::kFieldFailed,        report::kFieldSkipped,
                                   report::kFieldRetries,       report::kFieldFirstPassYield,
                                   report::kFieldFinalYield,    report::kFieldYieldFailures,
                                   report::kFieldFailureRate,   report::kFieldPValue,
                                   report::kFieldFlagged,       report::kFieldMedianSeconds,
                                   report::kFieldP90Seconds};

// Picks the values out by column name, so the order in which a caller sets them does not matter
// and a missing one is written as null through csvField. A field whose name is not in kCsvColumns
// is dropped without notice: a new field needs a column there too.
std::string csvRow(const Json& values) {
    std::string line;
    bool first = true;
    for (const char* column : kCsvColumns) {
        line += (first ? "" : ",") + csvField(values.contains(column) ? values.at(column) : Json());
        first = false;
    }
    return line + "\r\n";
}

}  // namespace

bool YieldFilter::takes(const YieldRow& row) const {
    // `since` is included and `until` is not, so two reports whose ranges meet at one moment do
    // not both count a record made at it. An empty station or work order lets every row pass.
    return (!hasSince || row.timeUs >= sinceUs) && (!hasUntil || row.timeUs < untilUs) &&
           (station.empty() || row.station == station) &&
           (workOrder.empty() || row.workOrder == workOrder);
}

// Reads a limit as an operator types it: a date alone means midnight, and a text without an offset
// is taken in this machine's local time. Fractions of a second are refused. `us` is left untouched
// on false.
bool parseWhen(const std::string& text, int64_t& us) {
    TimeParts parts;
    if (!parseTimeParts(text, true, false, parts)) {
        return false;
    }
    const int64_t civil = civilSeconds(parts);
    if (parts.offsetGiven) {
        us = (civil - parts.offsetSeconds) * kUsPerSecond;
        return true;
    }
    // Local: the offset at the moment meant, found from a first guess (the
    // offset may change between the guess and the moment, as it does in spring).
    const int64_t guess = civil - localOffsetAt(civil);
    // Take a zone that goes from +1 to +2 hours at 01:00 UTC, and 01:30 local on that day. Read as
    // UTC, 01:30 is after the change, so the guess uses +2 and gives 23:30 the day before; the
    // offset there is +1, and the second step gives the right 00:30 UTC.
    const int64_t when = civil - localOffsetAt(guess);
    us = when * kUsPerSecond;
    return true;
}

bool parseRecordTime(std::string_view text, int64_t& us) {
    TimeParts parts;
    // A record must carry a full time with its offset, so its moment does not depend on the zone
    // of the machine that makes the report.
    if (!parseTimeParts(text, false, true, parts) || !parts.offsetGiven) {
        return false;
    }
    us = (civilSeconds(parts) - parts.offsetSeconds) * kUsPerSecond + parts.fractionUs;
    return true;
}

// The chance that `drawn` attempts picked at random from `total`, of which `failedTotal` failed,
// hold `failed` failures or more. It adds the hypergeometric terms from `failed` upward. All 3
// failures of a station with 10 attempts falling on a place with 3 gives 1 / 120, about 0.0083.
double fisherUpperTail(long failed, long drawn, long failedTotal, long total) {
    // Each term in log space (lgamma): the binomial coefficients of a few
    // thousand attempts overflow a double long before the chance is small.
    const auto logChoose = [](long n, long k) {
        return std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(k) + 1) -
               std::lgamma(static_cast<double>(n - k) + 1);
    };
    // These bounds keep every argument of logChoose valid, with k between 0 and n. There cannot be
    // more failures than were drawn or exist, nor fewer than the passed attempts leave over: 8
    // drawn from 10 with 3 failed must include at least 8 - 7 = 1.
    const long most = std::min(failedTotal, drawn);
    const long least = std::max(failed, std::max(0L, drawn - (total - failedTotal)));
    if (least > most) {
        return 0;
    }
    const double whole = logChoose(total, drawn);
    double sum = 0;
    for (long x = least; x <= most; ++x) {
        sum +=
            std::exp(logChoose(failedTotal, x) + logChoose(total - failedTotal, drawn - x) - whole);
    }
    // The rounding of the summed exponentials can end slightly above 1.
    return std::min(1.0, sum);
}

// Sorts the caller's vector in place, so the order of the values is lost. An empty vector gives 0.
double nearestRank(std::vector<double>& values, int percent) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // The smallest value with at least `percent` % of the values at or below it.
    const size_t n = values.size();
    // Adding 99 rounds the division up, and the rank counts from 1. Of 5 values, 50 % gives 349 /
    // 100 = 3, the third, and 90 % gives 549 / 100 = 5, the largest. The minimum of 1 keeps rank -
    // 1 from wrapping around at 0 %.
    const size_t rank = std::max<size_t>(1, (static_cast<size_t>(percent) * n + 99) / 100);
    return values[rank - 1];
}

// Each row ends in exactly one of failed, skipped and updated, so the three add up to attempts.
// The status is asked first: a failed row stays a failure whatever its cause says. Retries are
// summed over all rows, failed ones included.
void YieldCounts::add(const YieldRow& row) {
    ++attempts;
    retries += row.retries;
    if (row.status != EXIT_STATUS_SUCCESS) {
        ++failed;
    } else if (row.cause == kSkippedCause) {
        ++skipped;
    } else {
        ++updated;
        firstPass += row.retries == 0 ? 1 : 0;
    }
}

// Packs the 32 hex digits of a UUID into two 64-bit numbers, the first 16 digits in the first.
// `id` is written only on success. The dashes must stand at their usual places; version and
// variant bits are not looked at.
bool uuidHalves(std::string_view text, std::pair<uint64_t, uint64_t>& id) {
    if (text.size() != 36) {
        return false;
    }
    uint64_t halves[2] = {0, 0};
    size_t digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
            continue;
        }
        static const std::string_view kDigits = "0123456789abcdef0123456789ABCDEF";
        // Lower case is found in the first half of the table and upper case in the second, and the
        // remainder by 16 makes them equal: 'a' is at 10, 'A' at 26. Two spellings of one id thus
        // count as the same attempt.
        const size_t digit = kDigits.find(c);
        if (digit == std::string_view::npos) {
            return false;
        }
        const uint64_t value = digit % 16;
        uint64_t& half = halves[digits / 16];
        half = (half << 4) | value;
        ++digits;
    }
    id = {halves[0], halves[1]};
    return true;
}

void YieldAggregator::beginSource(const std::string& shown) {
    YieldSourceCount source;
    source.shown = shown;
    report_.sources.push_back(source);
}

// Asking also remembers the id, so this may be called just once per row; a second call would
// report the row as its own duplicate. Ids in UUID form are kept as two numbers instead of text,
// any others as they are written.
bool YieldAggregator::seenBefore(const std::string& attemptId) {
    std::pair<uint64_t, uint64_t> id;
    if (uuidHalves(attemptId, id)) {
        return !ids_.insert(id).second;
    }
    return !otherIds_.insert(attemptId).second;
}

void YieldAggregator::add(const YieldRow& row) {
    // Counted before anything is sorted out, so a source's number covers duplicates and filtered
    // rows too. beginSource must have been called, or there is no last source.
    ++report_.sources.back().records;
    // A record of an earlier version has no id: it is counted, as it is found.
    if (!row.attemptId.empty() && seenBefore(row.attemptId)) {
        ++report_.duplicates;
        return;
    }
    if (!filter_.takes(row)) {
        return;
    }
    ++report_.counted;
    report_.total.add(row);
    report_.stations[row.station].add(row);
    const bool skipped = row.status == EXIT_STATUS_SUCCESS && row.cause == kSkippedCause;
    const bool failed = row.status != EXIT_STATUS_SUCCESS;
    if (failed) {
        ++failures_[{row.cause, row.step}];
    }
    // A skipped unit went through no update and says nothing about the socket or adapter; counting
    // it would dilute their failure rates. Both are keyed with the station, so the same location
    // at two stations stays two places.
    if (!skipped) {
        PlaceCount& socket = sockets_[{row.station, row.adapterLocation}];
        PlaceCount& adapter = adapters_[{row.station, row.adapterSerial}];
        ++socket.attempts;
        ++adapter.attempts;
        socket.failures += failed ? 1 : 0;
        adapter.failures += failed ? 1 : 0;
    }
    if (!skipped && !failed) {
        // Times are grouped by hardware, for example "main rev 3", with "rev ?" for a negative
        // revision. Rows without a role share "unknown", whatever their revision.
        const std::string variant =
            row.role.empty()
                ? std::string("unknown")
                : row.role + " rev " + (row.revision >= 0 ? std::to_string(row.revision) : "?");
        seconds_[variant].push_back(row.seconds);
    }
}

YieldReport YieldAggregator::finish() {
    // Works on a copy, so the lists built here do not pile up in report_ and calling it again
    // gives the same report. What it does change is the order inside seconds_, which nearestRank
    // sorts.
    YieldReport report = report_;
    for (const auto& entry : failures_) {
        report.failures.push_back({entry.first.first, entry.first.second, entry.second});
    }
    // Most frequent first; the stable sort leaves equal counts in the order failures_ gave them.
    std::stable_sort(
        report.failures.begin(), report.failures.end(),
        [](const YieldFailure& a, const YieldFailure& b) { return a.count > b.count; });
    const auto places =
        [](const std::map<std::pair<std::string, std::string>, PlaceCount>& counts) {
            std::vector<YieldPlace> list;
            for (const auto& entry : counts) {
                YieldPlace place;
                place.station = entry.first.first;
                place.name = entry.first.second;
                place.attempts = entry.second.attempts;
                place.failures = entry.second.failures;
                list.push_back(place);
            }
            // The map has sorted the list by station, then name, which is the grouping testPlaces
            // relies on.
            testPlaces(list);
            return list;
        };
    report.sockets = places(sockets_);
    report.adapters = places(adapters_);
    for (auto& entry : seconds_) {
        YieldCycleTime cycle;
        cycle.variant = entry.first;
        cycle.updated = static_cast<long>(entry.second.size());
        cycle.median = nearestRank(entry.second, 50);
        cycle.p90 = nearestRank(entry.second, 90);
        report.cycleTimes.push_back(cycle);
    }
    return report;
}

std::string yieldTable(const YieldReport& report) {
    long records = 0;
    long passedOver = 0;
    for (const YieldSourceCount& source : report.sources) {
        records += source.records;
        passedOver += source.passedOver;
    }
    std::string out = "Yield report: " + std::to_string(report.counted) + " attempts counted of " +
                      std::to_string(records) + " records read (" +
                      std::to_string(report.duplicates) + " found twice, " +
                      std::to_string(passedOver) + (passedOver == 1 ? " line" : " lines") +
                      " passed over as no record)\n";
    for (const YieldSourceCount& source : report.sources) {
        out += "  " + tessaril::printableText(source.shown) + ": " +
               std::to_string(source.records) + " records" +
               (source.passedOver > 0 ? ", " + std::to_string(source.passedOver) + " passed over"
                                      : "") +
               "\n";
    }
    std::vector<std::vector<std::string>> rows = {
        {"Station", "Attempts", "Updated", "Failed", "Skipped", "Retries", "First pass", "Final"}};
    // The report's total is its own count, not a sum of these rows, and is added last so that it
    // shares their column widths.
    for (const auto& station : report.stations) {
        rows.push_back(countsRow(station.first, station.second));
    }
    rows.push_back(countsRow("Total", report.total));
    out +=
        "\nYield per station (first pass: updated with no retry; both over attempts not "
        "skipped)\n" +
        columns(rows, 1);

    out += "\nFailures by cause and step\n";
    rows = {{"Failures", "Cause", "Step"}};
    for (const YieldFailure& failure : report.failures) {
        rows.push_back({std::to_string(failure.count), shown(failure.cause), shown(failure.step)});
    }
    // With no failures `rows` holds just its heading, so a word is printed instead of an empty
    // table.
    out += report.failures.empty() ? "  none\n" : columns(rows, 0);
    // The number of attempts comes from its constant, but the p limit is written out in the text:
    // a change of kFlagAlpha has to be made here as well.
    out += "\nSockets (one-sided Fisher exact test against the rest of the station, from " +
           std::to_string(kLeastAttemptsTested) +
           " attempts; flagged under p = 0.01 over the "
           "sockets tested)\n" +
           placesTable(report.sockets, "Location");
    out += "\nAdapters (the same test)\n" + placesTable(report.adapters, "Serial");
    out += "\nCycle time of the updates, in seconds (nearest rank)\n";
    rows = {{"Variant", "Updated", "Median", "90th percentile"}};
    for (const YieldCycleTime& cycle : report.cycleTimes) {
        rows.push_back({shown(cycle.variant), std::to_string(cycle.updated), seconds(cycle.median),
                        seconds(cycle.p90)});
    }
    out += report.cycleTimes.empty() ? "  none\n" : columns(rows, 1);
    return out;
}

std::string yieldJson(const YieldReport& report, const YieldOptions& options) {
    Json json;
    Json sources = Json::array();
    for (const YieldSourceCount& source : report.sources) {
        // The JSON library turns a list of pairs that each begin with a string into an object, so
        // each source becomes one object with three fields.
        sources.push_back({{report::kFieldYieldSource, source.shown},
                           {report::kFieldYieldRecords, source.records},
                           {report::kFieldPassedOver, source.passedOver}});
    }
    json[report::kFieldYieldSources] = sources;
    // The limits are given back as they were typed, not as the moments they were resolved to; a
    // filter that was not set is null.
    json[report::kFieldYieldSince] = textOrNull(options.since);
    json[report::kFieldYieldUntil] = textOrNull(options.until);
    json[report::kFieldStation] = textOrNull(options.station);
    json[report::kFieldWorkOrder] = textOrNull(options.workOrder);
    json[report::kFieldDuplicates] = report.duplicates;
    json[report::kFieldCounted] = report.counted;
    Json stations = Json::array();
    for (const auto& station : report.stations) {
        stations.push_back(countsJson(station.second, &station.first));
    }
    json[report::kFieldStations] = stations;
    json[report::kFieldTotal] = countsJson(report.total);
    Json failures = Json::array();
    for (const YieldFailure& failure : report.failures) {
        failures.push_back({{report::kFieldCause, failure.cause},
                            {report::kFieldStep, textOrNull(failure.step)},
                            {report::kFieldYieldFailures, failure.count}});
    }
    json[report::kFieldYieldFailures] = failures;
    json[report::kFieldSockets] = placesJson(report.sockets, report::kFieldAdapterLocation);
    json[report::kFieldYieldAdapters] = placesJson(report.adapters, report::kFieldAdapterSerial);
    Json cycles = Json::array();
    for (const YieldCycleTime& cycle : report.cycleTimes) {
        cycles.push_back({{report::kFieldVariant, cycle.variant},
                          {report::kFieldUpdated, cycle.updated},
                          {report::kFieldMedianSeconds, cycle.median},
                          {report::kFieldP90Seconds, cycle.p90}});
    }
    json[report::kFieldCycleTimes] = cycles;
    // Names and causes come from outside and may hold bytes that are not UTF-8. By default dump
    // would throw on them; `replace` writes the Unicode replacement character instead.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string yieldCsv(const YieldReport& report) {
    using namespace report;
    std::string out;
    bool first = true;
    // The heading and csvRow walk the same list, which keeps names and values in step.
    for (const char* column : kCsvColumns) {
        out += (first ? "" : ",") + std::string(column);
        first = false;
    }
    out += "\r\n";
    for (const YieldSourceCount& source : report.sources) {
        Json row;
        // All sections share one table, and this first column tells a reader which kind of row it
        // is and so which other columns are filled.
        row[kFieldSection] = kFieldYieldSource;
        row[kFieldYieldSource] = source.shown;
        row[kFieldYieldRecords] = source.records;
        row[kFieldPassedOver] = source.passedOver;
        out += csvRow(row);
    }
    const auto countsRowOf = [](const char* section, const std::string& station,
                                const YieldCounts& counts) {
        Json row = countsJson(counts);
        row[kFieldSection] = section;
        row[kFieldStation] = station;
        return csvRow(row);
    };
    for (const auto& station : report.stations) {
        out += countsRowOf(kFieldStation, station.first, station.second);
    }
    // The total has no station; its section name sets it apart from the station rows.
    out += countsRowOf(kFieldTotal, "", report.total);
    for (const YieldFailure& failure : report.failures) {
        Json row;
        row[kFieldSection] = kFieldYieldFailures;
        row[kFieldCause] = failure.cause;
        row[kFieldStep] = failure.step;
        row[kFieldYieldFailures] = failure.count;
        out += csvRow(row);
    }
    // Sockets and adapters differ just in the section and in the column that takes the name, so
    // one lambda writes both.
    const auto placeRows = [](const char* section, const char* nameField,
                              const std::vector<YieldPlace>& places) {
        std::string rows;
        for (const YieldPlace& place : places) {
            Json row;
            row[kFieldSection] = section;
            row[kFieldStation] = place.station;
            row[nameField] = place.name;
            row[kFieldYieldAttempts] = place.attempts;
            row[kFieldYieldFailures] = place.failures;
            row[kFieldFailureRate] = ratio(place.failures, place.attempts);
            row[kFieldPValue] = place.tested ? Json(place.pValue) : Json();
            row[kFieldFlagged] = place.flagged;
            rows += csvRow(row);
        }
        return rows;
    };
    out += placeRows(kFieldSockets, kFieldAdapterLocation, report.sockets);
    out += placeRows(kFieldYieldAdapters, kFieldAdapterSerial, report.adapters);
    for (const YieldCycleTime& cycle : report.cycleTimes) {
        Json row;
        row[kFieldSection] = kFieldCycleTimes;
        row[kFieldVariant] = cycle.variant;
        row[kFieldUpdated] = cycle.updated;
        row[kFieldMedianSeconds] = cycle.median;
        row[kFieldP90Seconds] = cycle.p90;
        out += csvRow(row);
    }
    return out;
}

// `usageProblem` must come in empty: the check loop takes any text in it as a reason to stop. It
// is filled when the status is EXIT_STATUS_USAGE; a source that fails while being read is reported
// on the error console instead.
int runYield(const YieldOptions& options, std::string& usageProblem) {
    tessaril::Platform& machine = tessaril::platform();
    YieldFilter filter;
    filter.hasSince = !options.since.empty() && parseWhen(options.since, filter.sinceUs);
    filter.hasUntil = !options.until.empty() && parseWhen(options.until, filter.untilUs);
    filter.station = options.station;
    filter.workOrder = options.workOrder;
    // Every source is looked at before any is read: a slip in the last one
    // does not wait for the first one's million rows.
    for (const std::string& source : options.sources) {
        if (isRecordsUrl(source)) {
            // Asked before the build's database support, because the message for that one repeats
            // the source as typed, while this one prints it with the password taken out.
            if (urlCarriesPassword(source)) {
                usageProblem = "--yield " + urlWithoutPassword(source) +
                               ": the URL carries a password; put it in ~/.pgpass or the file "
                               "PGPASSFILE names, never on the command line";
                return EXIT_STATUS_USAGE;
            }
            if (!databaseSupported()) {
                usageProblem = "--yield " + source +
                               ": this build has no PostgreSQL client; a database is read by the "
                               "Linux build for now";
                return EXIT_STATUS_USAGE;
            }
            continue;
        }
        const tessaril::FileKind kind = machine.fileKind(source);
        // Asked ahead of the file kind, so a URL with another scheme is answered as a URL and not
        // as a missing folder.
        if (source.find("://") != std::string::npos) {
            usageProblem = "--yield " + source +
                           ": neither a log folder nor a postgresql:// or postgres:// URL";
        } else if (kind == tessaril::FileKind::Missing) {
            usageProblem = "--yield " + source + ": no such folder";
        } else if (kind != tessaril::FileKind::Folder) {
            usageProblem = "--yield " + source +
                           ": not a folder; give the log folder that holds attempts.jsonl, or "
                           "a postgresql:// URL";
        } else if (!machine.pathExists(tessaril::pathInFolder(source, "attempts.jsonl"))) {
            usageProblem = "--yield " + source + ": no attempts.jsonl in this folder";
        } else if (machine.fileKind(tessaril::pathInFolder(source, "attempts.jsonl")) !=
                   tessaril::FileKind::Regular) {
            // A pipe would hold the report until a writer came; a device would
            // never end.
            usageProblem = "--yield " + source + ": its attempts.jsonl is not a file";
        }
        if (!usageProblem.empty()) {
            return EXIT_STATUS_USAGE;
        }
    }
    YieldAggregator aggregator(filter);
    for (const std::string& source : options.sources) {
        const bool database = isRecordsUrl(source);
        const std::string shownName = database ? urlWithoutPassword(source) : source;
        aggregator.beginSource(shownName);
        std::string problem;
        // One source that cannot be read ends the run. Nothing has been written to the console by
        // then, so a report that lacks a source is never taken for a whole one.
        if (!(database ? readDatabase(source, aggregator, problem)
                       : readJournal(source, aggregator, problem))) {
            const std::string words =
                "ERROR: the records of " + tessaril::printableText(shownName) +
                " could not be read: " + tessaril::printableText(problem) + "\n";
            machine.writeConsoleError(words.data(), words.size());
            return EXIT_STATUS_RECORDS_UNREADABLE;
        }
    }
    const YieldReport report = aggregator.finish();
    // JSON wins if both formats are asked for; with neither, the table is printed.
    const std::string text = options.json  ? yieldJson(report, options)
                             : options.csv ? yieldCsv(report)
                                           : yieldTable(report);
    machine.writeConsole(text.data(), text.size());
    return EXIT_STATUS_SUCCESS;
}

}  // namespace units
