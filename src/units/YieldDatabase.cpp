// SPDX-License-Identifier: Apache-2.0
// The records database read for the yield report, through libpq: the typed
// columns only (never the record's jsonb), through a binary cursor fetched in
// batches, the filter given as parameters of the one query.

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

// Rows fetched at once: a few megabytes of binary values.
constexpr int kBatch = 50000;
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

constexpr const char* kDeclare =
    "DECLARE yield_rows BINARY NO SCROLL CURSOR FOR "
    "SELECT attempt_id, time, station, adapter_serial, adapter_location, role, revision, "
    "retries, seconds, status, cause, step, work_order FROM attempts "
    "WHERE ($1::bigint IS NULL OR time >= 'epoch'::timestamptz + $1::bigint * interval '1 "
    "microsecond') "
    "AND ($2::bigint IS NULL OR time < 'epoch'::timestamptz + $2::bigint * interval '1 "
    "microsecond') "
    "AND ($3::text IS NULL OR station = $3) AND ($4::text IS NULL OR work_order = $4)";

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

std::string textAt(const PGresult* result, int row, Column column) {
    if (PQgetisnull(result, row, column) != 0) {
        return "";
    }
    return std::string(PQgetvalue(result, row, column),
                       static_cast<size_t>(PQgetlength(result, row, column)));
}

int intAt(const PGresult* result, int row, Column column, int none) {
    if (PQgetisnull(result, row, column) != 0 || PQgetlength(result, row, column) != 4) {
        return none;
    }
    return static_cast<int>(static_cast<int32_t>(bigEndian(PQgetvalue(result, row, column), 4)));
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

void rowAt(const PGresult* result, int index, YieldRow& row) {
    row.attemptId = PQgetisnull(result, index, kAttemptId) == 0 &&
                            PQgetlength(result, index, kAttemptId) == 16
                        ? uuidText(PQgetvalue(result, index, kAttemptId))
                        : std::string();
    row.timeUs = static_cast<int64_t>(bigEndian(PQgetvalue(result, index, kTime), 8)) +
                 kPostgresEpochUs;
    row.station = textAt(result, index, kStation);
    row.adapterSerial = textAt(result, index, kSerial);
    row.adapterLocation = textAt(result, index, kLocation);
    row.role = textAt(result, index, kRole);
    row.revision = intAt(result, index, kRevision, -1);
    row.retries = intAt(result, index, kRetries, 0);
    const uint64_t bits = bigEndian(PQgetvalue(result, index, kSeconds), 8);
    std::memcpy(&row.seconds, &bits, sizeof row.seconds);
    row.status = intAt(result, index, kStatus, 0);
    row.cause = textAt(result, index, kCause);
    row.step = textAt(result, index, kStep);
    row.workOrder = textAt(result, index, kWorkOrder);
}

bool commandDone(PGconn* connection, const char* sql, std::string& problem) {
    const Result result(PQexec(connection, sql));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        problem = wordsOf(PQerrorMessage(connection));
        return false;
    }
    return true;
}

}  // namespace

bool databaseSupported() {
    return true;
}

bool readDatabase(const std::string& url, YieldAggregator& aggregator, std::string& problem) {
    // A database that does not answer fails in seconds, not in the system's
    // minutes; the URL's own connect_timeout wins.
    const char* const keywords[] = {"connect_timeout", "fallback_application_name", "dbname",
                                    nullptr};
    const char* const values[] = {"10", "TessarilFwUpgrade", url.c_str(), nullptr};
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
    const std::string since = std::to_string(filter.sinceUs);
    const std::string until = std::to_string(filter.untilUs);
    const char* const parameters[] = {
        filter.hasSince ? since.c_str() : nullptr, filter.hasUntil ? until.c_str() : nullptr,
        filter.station.empty() ? nullptr : filter.station.c_str(),
        filter.workOrder.empty() ? nullptr : filter.workOrder.c_str()};
    {
        const Result declared(
            PQexecParams(db, kDeclare, 4, nullptr, parameters, nullptr, nullptr, 1));
        if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK) {
            problem = wordsOf(PQerrorMessage(db));
            return false;
        }
    }
    const std::string fetch = "FETCH FORWARD " + std::to_string(kBatch) + " FROM yield_rows";
    YieldRow row;
    for (;;) {
        const Result batch(PQexecParams(db, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
        if (PQresultStatus(batch.get()) != PGRES_TUPLES_OK) {
            problem = wordsOf(PQerrorMessage(db));
            return false;
        }
        const int rows = PQntuples(batch.get());
        for (int i = 0; i < rows; ++i) {
            rowAt(batch.get(), i, row);
            aggregator.add(row);
        }
        if (rows < kBatch) {
            break;
        }
    }
    return commandDone(db, "COMMIT", problem);
}

}  // namespace units
