// SPDX-License-Identifier: Apache-2.0
// The records database read for the yield report, through libpq: the typed
// columns only (never the record's jsonb), as one binary COPY of a query that
// the filter narrows.

#include <libpq-fe.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "units/RecordsUrl.h"
#include "units/Yield.h"

namespace units {

namespace {

// 2000-01-01, PostgreSQL's epoch, from 1970's, in microseconds.
constexpr int64_t kPostgresEpochUs = INT64_C(946684800) * 1000000;

// The columns read, in the order of the query.
enum Column {
    kAttemptId,
    kTime,
    kStation,
    kSerial,
    kLocation,
    kRole,
    kRevision,
    kRetries,
    kSeconds,
    kStatus,
    kCause,
    kStep,
    kWorkOrder
};

// The filter's values go in as parameters of a statement of their own, as
// settings of this session: COPY takes no parameters, and no value given on
// the command line is ever part of a statement's text.
constexpr const char* kSetFilter =
    "SELECT set_config('tessaril.yield_since', $1, false), "
    "set_config('tessaril.yield_until', $2, false), "
    "set_config('tessaril.yield_station', $3, false), "
    "set_config('tessaril.yield_work_order', $4, false)";

constexpr const char* kCopy =
    "COPY (SELECT attempt_id, time, station, adapter_serial, adapter_location, role, revision, "
    "retries, seconds, status, cause, step, work_order FROM attempts WHERE "
    "(current_setting('tessaril.yield_since') = '' OR time >= 'epoch'::timestamptz + "
    "NULLIF(current_setting('tessaril.yield_since'), '')::bigint * interval '1 microsecond') AND "
    "(current_setting('tessaril.yield_until') = '' OR time < 'epoch'::timestamptz + "
    "NULLIF(current_setting('tessaril.yield_until'), '')::bigint * interval '1 microsecond') AND "
    "(current_setting('tessaril.yield_station') = '' OR "
    "station = current_setting('tessaril.yield_station')) AND "
    "(current_setting('tessaril.yield_work_order') = '' OR "
    "work_order = current_setting('tessaril.yield_work_order'))) TO STDOUT (FORMAT binary)";

// The binary COPY stream's signature, flags and header extension length.
constexpr char kCopySignature[] = "PGCOPY\n\377\r\n";
constexpr size_t kCopyHeader = 11 + 4 + 4;
constexpr int kColumns = 13;

struct ConnectionEnd {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ResultEnd {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Connection = std::unique_ptr<PGconn, ConnectionEnd>;
using Result = std::unique_ptr<PGresult, ResultEnd>;

// The server's or libpq's words, on one line.
std::string wordsOf(const char* message) {
    std::string words = message != nullptr ? message : "";
    for (char& c : words) {
        c = c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
    }
    while (!words.empty() && words.back() == ' ') {
        words.pop_back();
    }
    return words.empty() ? "no reason given" : words;
}

uint64_t bigEndian(const char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

// One tuple's fields: where each value starts and its length (-1: null).
struct Fields {
    const char* at[kColumns] = {};
    int32_t length[kColumns] = {};
};

std::string textOf(const Fields& fields, Column column) {
    return fields.length[column] < 0
               ? std::string()
               : std::string(fields.at[column], static_cast<size_t>(fields.length[column]));
}

int intOf(const Fields& fields, Column column, int none) {
    if (fields.length[column] != 4) {
        return none;
    }
    return static_cast<int>(static_cast<int32_t>(bigEndian(fields.at[column], 4)));
}

// The uuid's 16 bytes in its text form, as the journal has it.
std::string uuidText(const char* bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

bool rowOf(const Fields& fields, YieldRow& row) {
    if (fields.length[kTime] != 8 || fields.length[kSeconds] != 8) {
        return false;
    }
    row.attemptId = fields.length[kAttemptId] == 16 ? uuidText(fields.at[kAttemptId]) : "";
    row.timeUs = static_cast<int64_t>(bigEndian(fields.at[kTime], 8)) + kPostgresEpochUs;
    row.station = textOf(fields, kStation);
    row.adapterSerial = textOf(fields, kSerial);
    row.adapterLocation = textOf(fields, kLocation);
    row.role = textOf(fields, kRole);
    row.revision = intOf(fields, kRevision, -1);
    row.retries = intOf(fields, kRetries, 0);
    const uint64_t bits = bigEndian(fields.at[kSeconds], 8);
    std::memcpy(&row.seconds, &bits, sizeof row.seconds);
    row.status = intOf(fields, kStatus, 0);
    row.cause = textOf(fields, kCause);
    row.step = textOf(fields, kStep);
    row.workOrder = textOf(fields, kWorkOrder);
    return true;
}

// The tuples of the binary COPY stream, as they come: a tuple may span the
// server's messages, so the bytes not yet a whole tuple wait for the next.
class CopyStream {
  public:
    explicit CopyStream(YieldAggregator& aggregator) : aggregator_(aggregator) {}

    // False when the stream is not what the query asked for.
    bool take(const char* data, size_t size) {
        pending_.append(data, size);
        size_t at = 0;
        if (!headerRead_) {
            if (pending_.size() < kCopyHeader) {
                return true;
            }
            if (pending_.compare(0, 11, kCopySignature, 11) != 0) {
                return false;
            }
            at = kCopyHeader + bigEndian(pending_.data() + 15, 4);
            headerRead_ = true;
        }
        Fields fields;
        while (at + 2 <= pending_.size()) {
            const auto count = static_cast<int16_t>(bigEndian(pending_.data() + at, 2));
            if (count == -1) {
                ended_ = true;
                at += 2;
                break;
            }
            if (count != kColumns) {
                return false;
            }
            size_t next = at + 2;
            bool whole = true;
            for (int i = 0; i < kColumns && whole; ++i) {
                if (next + 4 > pending_.size()) {
                    whole = false;
                    break;
                }
                const auto length = static_cast<int32_t>(bigEndian(pending_.data() + next, 4));
                next += 4;
                fields.length[i] = length;
                fields.at[i] = pending_.data() + next;
                if (length > 0) {
                    next += static_cast<size_t>(length);
                }
                whole = next <= pending_.size();
            }
            if (!whole) {
                break;
            }
            if (!rowOf(fields, row_)) {
                return false;
            }
            aggregator_.add(row_);
            at = next;
        }
        pending_.erase(0, at);
        return true;
    }
    bool ended() const { return ended_; }

  private:
    YieldAggregator& aggregator_;
    std::string pending_;
    YieldRow row_;
    bool headerRead_ = false;
    bool ended_ = false;
};

bool commandDone(PGconn* connection, const char* sql, std::string& problem) {
    const Result result(PQexec(connection, sql));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        problem = wordsOf(PQerrorMessage(connection));
        return false;
    }
    return true;
}

// libpq's connection parameters given beside the URL.
constexpr const char* kConnectTimeout = "connect_timeout";
constexpr const char* kUserTimeout = "tcp_user_timeout";
constexpr const char* kKeepalivesIdle = "keepalives_idle";
constexpr const char* kApplicationName = "fallback_application_name";
constexpr const char* kDatabaseName = "dbname";

}  // namespace

bool databaseSupported() {
    return true;
}

bool readDatabase(const std::string& url, YieldAggregator& aggregator, std::string& problem) {
    // A database that does not answer, or stops answering mid-read, fails in
    // seconds, not in the system's minutes; the URL's own parameters win.
    const char* const keywords[] = {kConnectTimeout,  kUserTimeout,  kKeepalivesIdle,
                                    kApplicationName, kDatabaseName, nullptr};
    const std::string given = clientUrl(url);
    const char* const values[] = {"10", "30000", "10", "TessarilFwUpgrade", given.c_str(), nullptr};
    const Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK) {
        problem = wordsOf(connection ? PQerrorMessage(connection.get()) : "out of memory");
        return false;
    }
    PGconn* db = connection.get();
    if (!commandDone(db, "BEGIN READ ONLY", problem)) {
        return false;
    }
    const YieldFilter& filter = aggregator.filter();
    const std::string since = filter.hasSince ? std::to_string(filter.sinceUs) : "";
    const std::string until = filter.hasUntil ? std::to_string(filter.untilUs) : "";
    const char* const parameters[] = {since.c_str(), until.c_str(), filter.station.c_str(),
                                      filter.workOrder.c_str()};
    {
        const Result set(PQexecParams(db, kSetFilter, 4, nullptr, parameters, nullptr, nullptr, 0));
        if (PQresultStatus(set.get()) != PGRES_TUPLES_OK) {
            problem = wordsOf(PQerrorMessage(db));
            return false;
        }
    }
    {
        const Result copy(PQexec(db, kCopy));
        if (PQresultStatus(copy.get()) != PGRES_COPY_OUT) {
            problem = wordsOf(PQerrorMessage(db));
            return false;
        }
    }
    CopyStream stream(aggregator);
    for (;;) {
        char* data = nullptr;
        const int size = PQgetCopyData(db, &data, 0);
        if (size < 0) {
            break;  // -1: the copy is done; -2: an error, told by its result
        }
        const bool taken = stream.take(data, static_cast<size_t>(size));
        PQfreemem(data);
        if (!taken) {
            problem = "the database sent rows of another form than asked for";
            return false;
        }
    }
    for (;;) {
        const Result result(PQgetResult(db));
        if (!result) {
            break;
        }
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            problem = wordsOf(PQerrorMessage(db));
            return false;
        }
    }
    if (!stream.ended()) {
        problem = "the database's rows ended before their end mark";
        return false;
    }
    return commandDone(db, "COMMIT", problem);
}

}  // namespace units
