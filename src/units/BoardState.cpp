// SPDX-License-Identifier: Apache-2.0
// The station's sockets and totals as the board's JSON state, the day's
// first-pass yield per socket, and the journal read for /api/attempts.

#include "units/BoardState.h"

#include <cmath>
#include <deque>
#include <stdexcept>
#include <string_view>

#include "platform/Platform.h"
#include "report/EventNames.h"

namespace units {

namespace {

// Turns the station's in-memory values and its append-only journal into the JSON that the board
// serves. The journal is streamed line by line through one reader, which feeds two consumers: the
// day's counts per socket, and the list of recent attempts. DayYield is filled once from the
// journal, then kept current by adding records as they come, and boardState looks its counts up by
// each socket's yield key. Journal lines that don't parse are passed over rather than ending the
// read.
constexpr size_t kChunk = size_t{64} * 1024;

// Calls `take` with each whole line of the journal at `path`, in order; a
// last line without its end is passed too (its parser passes it over). False
// when it cannot be read, with the system's words in `problem`.
template <typename Take>
bool eachLine(const std::string& path, Take take, std::string& problem) {
    // Holds the unfinished line between chunks, so a line split across two reads reaches `take`
    // whole.
    std::string held;
    std::vector<char> buffer(kChunk);
    uint64_t offset = 0;
    for (;;) {
        size_t read = 0;
        if (!tessaril::platform().readFilePart(path, offset, buffer.data(), buffer.size(), read,
                                               problem)) {
            return false;
        }
        // A read of zero bytes is the end of the file; only then can the held tail be known to
        // have no newline coming.
        if (read == 0) {
            if (!held.empty()) {
                take(std::string_view(held));
            }
            return true;
        }
        offset += read;
        held.append(buffer.data(), read);
        size_t start = 0;
        for (size_t end = held.find('\n'); end != std::string::npos; end = held.find('\n', start)) {
            take(std::string_view(held).substr(start, end - start));
            start = end + 1;
        }
        // Drops the lines already passed on. This moves the text that the views pointed into, so
        // `take` must not keep its string_view after it returns.
        held.erase(0, start);
    }
}

std::string journalOf(const std::string& logDir) {
    return tessaril::pathInFolder(logDir, "attempts.jsonl");
}

// An empty text becomes JSON null, so a reader can tell "not known" by one test.
Json textOrNull(const std::string& text) {
    return text.empty() ? Json() : Json(text);
}

// A record's text field; "" when it has none.
std::string textIn(const Json& record, const char* name) {
    // A field that is missing or not a string gives "" instead of throwing.
    const auto found = record.find(name);
    return found != record.end() && found->is_string() ? found->get_ref<const std::string&>()
                                                       : std::string();
}

// "2027-01-02" of a record's "2027-01-02T14:05:00+01:00": its local day.
std::string dayOf(const std::string& time) {
    return time.substr(0, 10);
}

}  // namespace

// Counting and lookup must use the same key: a socket whose yieldKey was built differently would
// find zero counts.
std::string yieldKeyOf(const std::string& adapterLocation, const std::string& port) {
    return adapterLocation.empty() ? port : adapterLocation;
}

void DayYield::readJournal(const std::string& logDir, const std::string& station,
                           const std::string& today) {
    // Starting from empty counts makes a second call replace the first one's result, not add to
    // it.
    day_ = today;
    counts_.clear();
    const std::string path = journalOf(logDir);
    if (!tessaril::platform().pathExists(path)) {
        return;
    }
    std::string problem;
    YieldRow row;
    eachLine(
        path,
        [&](std::string_view line) {
            // The journal can hold other stations' records; they are left out here. add() makes no
            // such check and counts what it is given.
            if (!rowOfLine(line, row) || row.station != station) {
                return;
            }
            // The row keeps no port: the record's own is read for a socket
            // without an adapter location.
            const Json record = Json::parse(line.begin(), line.end(), nullptr, false);
            const std::string time = textIn(record, report::kFieldTime);
            if (dayOf(time) == today) {
                take(row, yieldKeyOf(row.adapterLocation, textIn(record, report::kFieldPort)),
                     today);
            }
        },
        problem);
}

// The record goes through its text form so that rowOfLine judges it just as it judges a journal
// line. Nothing detects duplicates: a record already counted by readJournal would count twice.
void DayYield::add(const Json& record) {
    YieldRow row;
    if (!rowOfLine(record.dump(), row)) {
        return;
    }
    take(row, yieldKeyOf(row.adapterLocation, textIn(record, report::kFieldPort)),
         dayOf(textIn(record, report::kFieldTime)));
}

void DayYield::take(const YieldRow& row, const std::string& key, const std::string& day) {
    // Days compare as text, which works because year, month and day are zero-padded: "2027-01-03"
    // > "2027-01-02". A record of an earlier day matches neither test and is ignored.
    if (day > day_) {
        day_ = day;  // past midnight: a new day's yield
        counts_.clear();
    }
    if (day == day_) {
        counts_[key].add(row);
    }
}

YieldCounts DayYield::of(const std::string& key) const {
    // Uses find, not [], so asking about an unknown socket adds no entry.
    const auto found = counts_.find(key);
    return found == counts_.end() ? YieldCounts{} : found->second;
}

// Each key is set on every call, with null for what is unknown, so the shape stays the same. The
// tiles and the yields are two arrays in the order of `sockets`.
Json boardState(const BoardTotals& totals, const std::vector<BoardSocket>& sockets,
                const DayYield& yield) {
    using namespace report;
    Json state;
    state[kFieldStation] = textOrNull(totals.context.station);
    state[kFieldOperator] = textOrNull(totals.context.operatorName);
    state[kFieldWorkOrder] = textOrNull(totals.context.workOrder);
    state[kFieldLot] = textOrNull(totals.context.lot);
    state[kFieldRunning] = totals.running;
    state[kFieldCounts] = {{kFieldUpdated, totals.updated},
                           {kFieldFailed, totals.failed},
                           {kFieldSkipped, totals.skipped}};
    // As the terminal's totals line tells it: to a tenth.
    const double hours = static_cast<double>(totals.runMs) / 3600000.0;
    // 10 updated in 1,260,000 ms is 0.35 h: 28.57 becomes 28.6. A run time of zero gives 0.0, not
    // a division by zero.
    state[kFieldUnitsPerHour] = hours > 0 ? std::round(totals.updated / hours * 10.0) / 10.0 : 0.0;
    Json records;
    records[kFieldWaiting] = totals.records != nullptr ? totals.records->waiting : 0;
    records[kFieldSince] = totals.records != nullptr ? textOrNull(totals.records->since) : Json();
    records[kFieldError] = totals.records != nullptr ? textOrNull(totals.records->error) : Json();
    state[kFieldYieldRecords] = records;
    Json tiles = Json::array();
    Json yields = Json::array();
    for (const BoardSocket& socket : sockets) {
        const bool updating = socket.state == "updating";
        Json tile;
        tile[kFieldName] = socket.name;
        tile[kFieldAdapterSerial] = textOrNull(socket.adapterSerial);
        tile[kFieldAdapterLocation] = textOrNull(socket.adapterLocation);
        tile[kFieldState] = socket.state;
        // Phase and percent are null outside "updating", so values left over from an earlier
        // update don't show.
        tile[kFieldPhase] = updating ? textOrNull(socket.phase) : Json();
        tile[kFieldPercent] = updating && socket.percent >= 0 ? Json(socket.percent) : Json();
        // Whole seconds, rounded down: 1999 ms gives 1.
        tile[kFieldElapsed] = socket.elapsedMs / 1000;
        tile[kFieldVariant] = textOrNull(socket.variant);
        tile[kFieldFirmwareBefore] = textOrNull(socket.firmwareBefore);
        tile[kFieldFirmwareAfter] = textOrNull(socket.firmwareAfter);
        tile[kFieldCauseText] = textOrNull(socket.causeText);
        tiles.push_back(std::move(tile));

        const YieldCounts counts = yield.of(socket.yieldKey);
        // Skips leave the divisor too: 9 attempts with 2 skipped are 7, and 6 first passes give
        // 0.857. With none left the yield is null, which differs from 0.0, where every attempt
        // missed.
        const long attempts = counts.attempts - counts.skipped;
        Json bar;
        bar[kFieldName] = socket.name;
        bar[kFieldYieldAttempts] = attempts;
        bar[kFieldFirstPass] = counts.firstPass;
        bar[kFieldYield] = attempts > 0 ? Json(std::round(static_cast<double>(counts.firstPass) /
                                                          static_cast<double>(attempts) * 1000.0) /
                                               1000.0)
                                        : Json();
        yields.push_back(std::move(bar));
    }
    state[kFieldSockets] = std::move(tiles);
    state[kFieldFirstPassYield] = std::move(yields);
    return state;
}

Json journalAttempts(const std::string& logDir, const std::string& since, size_t limit) {
    const std::string path = journalOf(logDir);
    Json records = Json::array();
    // No journal yet is an empty answer, unlike one that exists but fails to read, which throws
    // below.
    if (limit == 0 || !tessaril::platform().pathExists(path)) {
        return records;
    }
    int64_t sinceUs = 0;
    const bool bounded = !since.empty() && parseWhen(since, sinceUs);
    // The journal is in the order of its appends: the newest are its last.
    std::deque<Json> newest;
    std::string problem;
    const bool read = eachLine(
        path,
        [&](std::string_view line) {
            Json record = Json::parse(line.begin(), line.end(), nullptr, false);
            if (!record.is_object()) {
                return;  // cut short, or no record
            }
            int64_t timeUs = 0;
            const std::string time = textIn(record, report::kFieldTime);
            // A record at exactly `since` is kept. One whose time can't be parsed is dropped only
            // when there is a bound to compare with.
            if (bounded && (!parseRecordTime(time, timeUs) || timeUs < sinceUs)) {
                return;
            }
            newest.push_back(std::move(record));
            // Keeps no more than `limit` records in memory, however long the journal: with limit
            // 2, reading A, B, C drops A and returns C, B.
            if (newest.size() > limit) {
                newest.pop_front();
            }
        },
        problem);
    if (!read) {
        throw std::runtime_error(problem);
    }
    // Walks from the back, since the deque is oldest first.
    for (auto record = newest.rbegin(); record != newest.rend(); ++record) {
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace units
