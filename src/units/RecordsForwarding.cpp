// SPDX-License-Identifier: Apache-2.0
// The journal forwarded to the records database, one batch a step, each line
// once: the database first, the mark after it.

#include "units/RecordsForwarding.h"

#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "report/EventNames.h"

namespace units {

namespace {

// At most `limit` bytes of the journal from byte `offset` on; empty when there
// are none there, or it cannot be read (the next step looks again).
std::string readJournalAt(const std::string& journal, uint64_t offset, size_t limit) {
    std::string text(limit, '\0');
    size_t read = 0;
    std::string failure;
    if (!tessaril::platform().readFilePart(journal, offset, text.data(), limit, read, failure)) {
        return "";
    }
    text.resize(read);
    return text;
}

using tessaril::platform;

// The mark's own field names: it is the tool's file, not a record.
constexpr const char* kMarkBytes = "bytes";
constexpr const char* kMarkLastLength = "last_length";
constexpr const char* kMarkLastId = "last_attempt_id";

// The two columns that are no field of the record.
constexpr const char* kColumnRecord = "record";
constexpr const char* kColumnLine = "line";

// How much of the journal one read takes while looking for line ends, and
// how many reads a step takes at most.
constexpr size_t kScanChunk = size_t{4} << 20;
constexpr size_t kScanChunks = 16;

enum class Kind { Text, Integer, Big, Real, Boolean, Time };

struct Column {
    const char* name;
    Kind kind;
};

// The typed columns, by the record's field names.
const Column kTyped[] = {
    {report::kFieldTime, Kind::Time},
    {report::kFieldStarted, Kind::Time},
    {report::kFieldStation, Kind::Text},
    {report::kFieldPort, Kind::Text},
    {report::kFieldDevice, Kind::Text},
    {report::kFieldAdapterSerial, Kind::Text},
    {report::kFieldAdapterLocation, Kind::Text},
    {report::kFieldRole, Kind::Text},
    {report::kFieldRevision, Kind::Integer},
    {report::kFieldDeviceCode, Kind::Integer},
    {report::kFieldFirmwareBefore, Kind::Text},
    {report::kFieldFpgaBefore, Kind::Text},
    {report::kFieldFirmwareAfter, Kind::Text},
    {report::kFieldLogicLength, Kind::Big},
    {report::kFieldLogicChecksum, Kind::Big},
    {report::kFieldFirmwareLength, Kind::Big},
    {report::kFieldFirmwareChecksum, Kind::Big},
    {report::kFieldRetries, Kind::Integer},
    {report::kFieldSeconds, Kind::Real},
    {report::kFieldStatus, Kind::Integer},
    {report::kFieldCause, Kind::Text},
    {report::kFieldStep, Kind::Text},
    {report::kFieldMessage, Kind::Text},
    {report::kFieldToolVersion, Kind::Text},
    {report::kFieldConsoleLog, Kind::Text},
    {report::kFieldTrace, Kind::Text},
    {report::kFieldSwapped, Kind::Boolean},
    {report::kFieldOperator, Kind::Text},
    {report::kFieldWorkOrder, Kind::Text},
    {report::kFieldLot, Kind::Text},
};

Json typedValue(const Json& value, Kind kind) {
    switch (kind) {
        case Kind::Text:
        case Kind::Time:
            return value.is_string() ? value : Json();
        case Kind::Integer:
            if (value.is_number_integer() &&
                value.get<int64_t>() >= std::numeric_limits<int>::min() &&
                value.get<int64_t>() <= std::numeric_limits<int>::max()) {
                return value;
            }
            return Json();
        case Kind::Big:
            if (value.is_number_unsigned()) {
                return value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) ? value : Json();
            }
            return value.is_number_integer() ? value : Json();
        case Kind::Real:
            return value.is_number() ? value : Json();
        case Kind::Boolean:
            return value.is_boolean() ? value : Json();
    }
    return Json();
}

std::string nulReplaced(const std::string& text) {
    if (text.find('\0') == std::string::npos) {
        return text;
    }
    std::string out;
    for (const char c : text) {
        out += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    }
    return out;
}

bool isCanonicalUuid(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The line of `length` bytes that ends (its newline) just before `end`; "" when
// the journal has no such line there.
std::string lineBefore(const std::string& journal, uint64_t end, uint64_t length) {
    if (end < length + 1) {
        return "";
    }
    const std::string text = readJournalAt(journal, end - length - 1, length + 1);
    if (text.size() != length + 1 || text.back() != '\n') {
        return "";
    }
    return text.substr(0, length);
}

// True when `mark` fits the journal as it is: the line it names ends there.
bool markFits(const std::string& journal, const JournalMark& mark) {
    if (mark.bytes == 0) {
        return true;
    }
    if (mark.bytes < mark.lastLength + 1) {
        return false;
    }
    if (mark.bytes > mark.lastLength + 1) {
        // The line must start a line of its own.
        const std::string before = readJournalAt(journal, mark.bytes - mark.lastLength - 2, 1);
        if (before != "\n") {
            return false;
        }
    }
    const std::string line = lineBefore(journal, mark.bytes, mark.lastLength);
    if (line.size() != mark.lastLength) {
        return false;
    }
    const Json record = Json::parse(line, nullptr, false);
    return attemptIdOf(line, record) == mark.lastId;
}

// Reads the journal's new whole lines into `state.lineEnds`. A line longer
// than a chunk is looked through, chunk after chunk, up to its end; at most
// kScanChunks at a step, the next step going on from a chunk before where it
// stopped. An unended tail shorter than that is read again whole each time:
// an append cut back (the disk full) and written anew is seen as it is.
void scanJournal(const std::string& journal, ForwardingState& state) {
    uint64_t from = state.lookedTo > state.scannedTo + kScanChunk ? state.lookedTo - kScanChunk
                                                                  : state.scannedTo;
    for (size_t reads = 0; reads < kScanChunks; ++reads) {
        const std::string chunk = readJournalAt(journal, from, kScanChunk);
        for (size_t at = chunk.find('\n'); at != std::string::npos; at = chunk.find('\n', at + 1)) {
            state.lineEnds.push_back(from + at + 1);
            state.scannedTo = from + at + 1;
        }
        from += chunk.size();
        state.lookedTo = from;
        if (chunk.size() < kScanChunk) {
            return;
        }
    }
}

std::string fieldText(const Json& record, const char* field) {
    return record.is_object() && record.contains(field) && record.at(field).is_string()
               ? record.at(field).get<std::string>()
               : std::string();
}

}  // namespace

std::string journalPath(const std::string& dir) {
    return dir + "/attempts.jsonl";
}

std::string markPath(const std::string& dir) {
    return dir + "/attempts.forwarded";
}

JournalMark readMark(const std::string& dir) {
    JournalMark mark;
    const Json json = Json::parse(platform().readFileStart(markPath(dir), 4096), nullptr, false);
    if (json.is_object() && json.contains(kMarkBytes) && json.at(kMarkBytes).is_number_unsigned() &&
        json.contains(kMarkLastLength) && json.at(kMarkLastLength).is_number_unsigned() &&
        json.contains(kMarkLastId) && json.at(kMarkLastId).is_string()) {
        mark.bytes = json.at(kMarkBytes).get<uint64_t>();
        mark.lastLength = json.at(kMarkLastLength).get<uint64_t>();
        mark.lastId = json.at(kMarkLastId).get<std::string>();
    }
    return mark;
}

bool writeMark(const std::string& dir, const JournalMark& mark) {
    Json json;
    json[kMarkBytes] = mark.bytes;
    json[kMarkLastLength] = mark.lastLength;
    json[kMarkLastId] = mark.lastId;
    // A name of its own per writer: two processes never share a temporary.
    // The durable append syncs it, the rename puts it in place in one step.
    std::random_device random;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    const std::string temporary = dir + "/.attempts.forwarded." + suffix + ".part";
    std::string failure;
    if (!platform().appendDurably({{temporary, json.dump() + "\n", ""}}, failure)) {
        return false;
    }
    return platform().replaceFile(temporary.c_str(), markPath(dir).c_str());
}

std::string attemptIdOf(const std::string& line, const Json& record) {
    return journalAttemptId(line, fieldText(record, report::kFieldAttemptId));
}

std::string journalAttemptId(std::string_view line, const std::string& own) {
    if (isCanonicalUuid(own)) {
        return lowered(own);
    }
    unsigned char hash[32];
    const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_sha256(bytes, line.size(), hash, 0);
#else
    mbedtls_sha256_ret(bytes, line.size(), hash, 0);
#endif
    hash[6] = static_cast<unsigned char>((hash[6] & 0x0FU) | 0x80U);  // version 8
    hash[8] = static_cast<unsigned char>((hash[8] & 0x3FU) | 0x80U);  // variant 10
    std::string id;
    static const char* const kHex = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id += '-';
        }
        id += kHex[hash[i] >> 4U];
        id += kHex[hash[i] & 0x0FU];
    }
    return id;
}

Json withoutNul(const Json& value) {
    if (value.is_string()) {
        return nulReplaced(value.get<std::string>());
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) {
            out.push_back(withoutNul(element));
        }
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, element] : value.items()) {
            out[nulReplaced(key)] = withoutNul(element);
        }
        return out;
    }
    return value;
}

Json databaseRow(const std::string& line, const Json& record) {
    const Json clean = withoutNul(record);
    Json row = Json::object();
    row[report::kFieldAttemptId] = attemptIdOf(line, record);
    for (const Column& column : kTyped) {
        row[column.name] =
            clean.contains(column.name) ? typedValue(clean.at(column.name), column.kind) : Json();
    }
    row[kColumnRecord] = clean;
    row[kColumnLine] = line;
    return row;
}

uint64_t linesPastMark(const std::string& dir) {
    const std::string journal = journalPath(dir);
    if (platform().fileKind(journal) != tessaril::FileKind::Regular) {
        return 0;
    }
    const JournalMark mark = readMark(dir);
    uint64_t lines = 0;
    for (uint64_t at = markFits(journal, mark) ? mark.bytes : 0;;) {
        const std::string chunk = readJournalAt(journal, at, kScanChunk);
        lines += static_cast<uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        at += chunk.size();
        if (chunk.size() < kScanChunk) {
            return lines;
        }
    }
}

StepResult forwardStep(const std::string& dir, RecordsDatabase& database, ForwardingState& state,
                       size_t batchLines) {
    StepResult result;
    const std::string journal = journalPath(dir);
    const tessaril::FileKind kind = platform().fileKind(journal);
    if (kind != tessaril::FileKind::Regular && kind != tessaril::FileKind::Missing) {
        // A pipe would hold the thread until a writer came; a device never ends.
        state.error = journal + " is not a file";
        result.failed = true;
        return result;
    }
    JournalMark mark = readMark(dir);
    if (!markFits(journal, mark)) {
        // Said once per mark: while the database is down, each retry finds it.
        const std::string unfit = std::to_string(mark.bytes) + " " + mark.lastId;
        if (state.unfitMark != unfit) {
            result.warnings.push_back(
                "WARNING: " + journal +
                " is not the journal that was forwarded before (replaced?): it is forwarded "
                "from its start; records already in the database are not stored twice.");
        }
        state.unfitMark = unfit;
        mark = JournalMark();
        state.lineEnds.clear();
        state.scannedTo = 0;
        state.lookedTo = 0;
    }
    // Lines another process has forwarded meanwhile are not sent again.
    while (!state.lineEnds.empty() && state.lineEnds.front() <= mark.bytes) {
        state.lineEnds.pop_front();
    }
    // What was read before must still be there: a journal replaced by a
    // shorter one before any of it went is read anew.
    const bool readBefore =
        state.scannedTo == 0 || readJournalAt(journal, state.scannedTo - 1, 1) == "\n";
    if (state.scannedTo < mark.bytes || !readBefore) {
        state.lineEnds.clear();
        state.scannedTo = mark.bytes;
        state.lookedTo = 0;
    }
    scanJournal(journal, state);
    if (state.lineEnds.empty()) {
        state.since.clear();
        state.error.clear();
        return result;
    }
    // One batch: whole lines, within the bounds (one line however long).
    size_t count = 1;
    while (count < state.lineEnds.size() && count < batchLines &&
           state.lineEnds[count] - mark.bytes <= kBatchBytes) {
        ++count;
    }
    const uint64_t end = state.lineEnds[count - 1];
    const std::string text = readJournalAt(journal, mark.bytes, end - mark.bytes);
    if (text.size() != end - mark.bytes) {
        state.error = "the journal " + journal + " could not be read";
        result.failed = true;
        return result;
    }
    std::vector<Json> rows;
    std::vector<uint64_t> rowLines;
    std::string lastLine;
    uint64_t notRecords = 0;
    for (size_t from = 0, i = 0; from < text.size(); ++i) {
        const size_t newline = text.find('\n', from);
        std::string line = text.substr(from, newline - from);
        from = newline + 1;
        const Json record = Json::parse(line, nullptr, false);
        if (!record.is_object()) {
            ++notRecords;
        } else {
            rows.push_back(databaseRow(line, record));
            rowLines.push_back(i);
        }
        if (i == 0) {
            state.since = fieldText(record, report::kFieldTime);
        }
        lastLine = std::move(line);
    }
    std::vector<size_t> refused;
    std::string error;
    if (!rows.empty() && !database.store(rows, refused, error)) {
        state.error = error;
        result.failed = true;
        result.more = true;
        return result;
    }
    state.error.clear();
    if (notRecords > 0 && state.notRecords == 0) {
        result.warnings.push_back("WARNING: " + journal +
                                  " has lines that are not records (a line cut short by a "
                                  "crash?); they are passed over and never stored.");
    }
    if (!refused.empty() && state.refused == 0) {
        // The database's words quote the row refused: the record's text, made
        // printable.
        result.warnings.push_back("WARNING: the records database refused records of " + journal +
                                  " as data (" + tessaril::printableText(error) +
                                  "); they are passed over and stay in the journal.");
    }
    state.notRecords += notRecords;
    state.refused += refused.size();
    state.forwarded += rows.size() - refused.size();
    JournalMark moved;
    moved.bytes = end;
    moved.lastLength = lastLine.size();
    moved.lastId = attemptIdOf(lastLine, Json::parse(lastLine, nullptr, false));
    // Monotonic: a mark another process moved further meanwhile stays.
    const JournalMark now = readMark(dir);
    if (now.bytes <= moved.bytes || !markFits(journal, now)) {
        writeMark(dir, moved);
    }
    state.lineEnds.erase(state.lineEnds.begin(),
                         state.lineEnds.begin() + static_cast<std::ptrdiff_t>(count));
    result.sent = count;
    result.more = !state.lineEnds.empty();
    state.since.clear();
    if (result.more) {
        const uint64_t next = state.lineEnds.front();
        const std::string first = readJournalAt(journal, end, next - end);
        state.since = fieldText(Json::parse(first, nullptr, false), report::kFieldTime);
    }
    return result;
}

}  // namespace units
