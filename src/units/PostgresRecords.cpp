// SPDX-License-Identifier: Apache-2.0
// The records database through libpq: parameterised statements only, one
// batch a round trip, each attempt id stored once.

#include "units/PostgresRecords.h"

#include <libpq-fe.h>

#include <string>
#include <utility>
#include <vector>

#include "units/RecordsUrl.h"

namespace units {

namespace {

// Taken for the schema's migrations, in every database the tool writes to.
constexpr const char* kMigrationLock = "7264531890";
// A database that does not answer in this many seconds is unreachable for now;
// a URL's own connect_timeout wins.
constexpr const char* kConnectSeconds = "10";
// libpq's connection keywords (the URL is given as dbname, and expanded).
constexpr const char* kConnectTimeoutKey = "connect_timeout";
constexpr const char* kApplicationNameKey = "application_name";
constexpr const char* kDatabaseKey = "dbname";
// No statement holds the forwarding thread longer than this.
constexpr const char* kStatementMs = "30000";

// The migrations, in order: migration N takes the schema from N - 1 to N. A
// migration once released is never changed; a change of the schema is a new one.
// Each is a list of statements (a parameterised call takes one at a time).
const std::vector<std::vector<const char*>> kMigrations = {
    {R"(CREATE TABLE attempts (
  attempt_id uuid PRIMARY KEY,
  "time" timestamptz NOT NULL,
  started timestamptz,
  station text NOT NULL,
  port text,
  device text,
  adapter_serial text,
  adapter_location text,
  role text,
  revision integer,
  device_code integer,
  firmware_before text,
  fpga_before text,
  firmware_after text,
  logic_length bigint,
  logic_checksum bigint,
  firmware_length bigint,
  firmware_checksum bigint,
  retries integer NOT NULL,
  seconds double precision NOT NULL,
  status integer NOT NULL,
  cause text NOT NULL,
  step text,
  message text,
  tool_version text,
  console_log text,
  trace text,
  swapped boolean NOT NULL DEFAULT false,
  "operator" text,
  work_order text,
  lot text,
  record jsonb NOT NULL,
  line text NOT NULL,
  forwarded_at timestamptz NOT NULL DEFAULT now()
)
)",
     R"(CREATE INDEX attempts_time ON attempts ("time"))",
     R"(CREATE INDEX attempts_station_time ON attempts (station, "time"))",
     R"(CREATE INDEX attempts_adapter_serial ON attempts (adapter_serial))",
     R"(CREATE INDEX attempts_station_location ON attempts (station, adapter_location))"},
};

// A batch is one JSON array of rows (databaseRow's): one parameter, one round
// trip, the values typed by the column list below.
constexpr const char* kInsert = R"(INSERT INTO attempts (attempt_id, "time", started, station,
  port, device, adapter_serial, adapter_location, role, revision, device_code, firmware_before,
  fpga_before, firmware_after, logic_length, logic_checksum, firmware_length, firmware_checksum,
  retries, seconds, status, cause, step, message, tool_version, console_log, trace, swapped,
  "operator", work_order, lot, record, line)
SELECT attempt_id, "time", started, station, port, device, adapter_serial, adapter_location, role,
  revision, device_code, firmware_before, fpga_before, firmware_after, logic_length,
  logic_checksum, firmware_length, firmware_checksum, retries, seconds, status, cause, step,
  message, tool_version, console_log, trace, coalesce(swapped, false), "operator", work_order,
  lot, record, line
FROM jsonb_to_recordset($1::jsonb) AS r(attempt_id uuid, "time" timestamptz,
  started timestamptz, station text, port text, device text, adapter_serial text,
  adapter_location text, role text, revision integer, device_code integer, firmware_before text,
  fpga_before text, firmware_after text, logic_length bigint, logic_checksum bigint,
  firmware_length bigint, firmware_checksum bigint, retries integer, seconds double precision,
  status integer, cause text, step text, message text, tool_version text, console_log text,
  trace text, swapped boolean, "operator" text, work_order text, lot text, record jsonb,
  line text)
ON CONFLICT (attempt_id) DO NOTHING)";

// libpq's words, on one line: its line breaks and tabs (a hint's indent)
// become one space.
std::string wordsOf(const char* message) {
    std::string text;
    for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
        const bool space = *c == '\n' || *c == '\t' || *c == ' ';
        if (!space) {
            text += *c;
        } else if (!text.empty() && text.back() != ' ') {
            text += ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text.empty() ? "the database gave no reason" : text;
}

class Result {
  public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return result_; }
    bool ok() const {
        const ExecStatusType status = PQresultStatus(result_);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    std::string error() const { return wordsOf(PQresultErrorMessage(result_)); }
    std::string state() const {
        const char* code = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
        return code != nullptr ? code : "";
    }

  private:
    PGresult* result_;
};

}  // namespace

struct PostgresRecords::Connection {
    PGconn* conn = nullptr;
    ~Connection() { PQfinish(conn); }

    // A statement with its parameters, as text.
    PGresult* run(const char* sql, const std::vector<std::string>& values = {}) const {
        std::vector<const char*> pointers;
        pointers.reserve(values.size());
        for (const std::string& value : values) {
            pointers.push_back(value.c_str());
        }
        return PQexecParams(conn, sql, static_cast<int>(pointers.size()), nullptr,
                            pointers.empty() ? nullptr : pointers.data(), nullptr, nullptr, 0);
    }
};

PostgresRecords::PostgresRecords(const std::string& url) : url_(clientUrl(url)) {}

PostgresRecords::~PostgresRecords() = default;

void PostgresRecords::drop() {
    connection_.reset();
}

bool PostgresRecords::ready(std::string& error) {
    if (connection_ && PQstatus(connection_->conn) == CONNECTION_OK) {
        return true;
    }
    drop();
    // The URL's own parameters come after ours, and win.
    const char* const keywords[] = {kConnectTimeoutKey, kApplicationNameKey, kDatabaseKey, nullptr};
    const char* const values[] = {kConnectSeconds, "TessarilFwUpgrade", url_.c_str(), nullptr};
    auto connection = std::make_unique<Connection>();
    connection->conn = PQconnectdbParams(keywords, values, 1);
    if (connection->conn == nullptr || PQstatus(connection->conn) != CONNECTION_OK) {
        error = connection->conn == nullptr ? "out of memory"
                                            : wordsOf(PQerrorMessage(connection->conn));
        return false;
    }
    // The server's notices ("already exists, skipping") are nobody's business
    // on the operator's console.
    PQsetNoticeProcessor(
        connection->conn, [](void* /*arg*/, const char* /*message*/) {}, nullptr);
    const Result timeout(
        connection->run("SELECT set_config('statement_timeout', $1, false)", {kStatementMs}));
    if (!timeout.ok()) {
        error = timeout.error();
        return false;
    }
    connection_ = std::move(connection);
    if (!migrate(error)) {
        drop();
        return false;
    }
    return true;
}

bool PostgresRecords::migrate(std::string& error) {
    const Connection& c = *connection_;
    for (;;) {
        // One transaction per migration, under the lock; the version is read
        // again under it, as another station may have just migrated.
        const Result begin(c.run("BEGIN"));
        const Result lock(c.run("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLock}));
        const Result table(
            c.run("CREATE TABLE IF NOT EXISTS tessaril_schema (version integer PRIMARY KEY, "
                  "applied_at timestamptz NOT NULL DEFAULT now())"));
        const Result version(c.run("SELECT coalesce(max(version), 0) FROM tessaril_schema"));
        if (!begin.ok() || !lock.ok() || !table.ok() || !version.ok()) {
            error = !begin.ok()   ? begin.error()
                    : !lock.ok()  ? lock.error()
                    : !table.ok() ? table.error()
                                  : version.error();
            const Result rollback(c.run("ROLLBACK"));
            return false;
        }
        const int at = std::stoi(PQgetvalue(version.get(), 0, 0));
        if (at >= kRecordsSchemaVersion) {
            const Result commit(c.run("COMMIT"));
            if (at > kRecordsSchemaVersion) {
                error = "the database's records schema is version " + std::to_string(at) +
                        ", newer than this tool knows (" + std::to_string(kRecordsSchemaVersion) +
                        "): no record is written to it; update the tool";
                return false;
            }
            return commit.ok() || (error = commit.error(), false);
        }
        std::string failed;
        for (const char* statement : kMigrations.at(static_cast<size_t>(at))) {
            const Result step(c.run(statement));
            if (!step.ok()) {
                failed = step.error();
                break;
            }
        }
        if (failed.empty()) {
            const Result noted(c.run("INSERT INTO tessaril_schema (version) VALUES ($1::integer)",
                                     {std::to_string(at + 1)}));
            failed = noted.ok() ? "" : noted.error();
        }
        if (!failed.empty()) {
            error =
                "migrating the records schema to version " + std::to_string(at + 1) + ": " + failed;
            const Result rollback(c.run("ROLLBACK"));
            return false;
        }
        const Result commit(c.run("COMMIT"));
        if (!commit.ok()) {
            error = commit.error();
            return false;
        }
    }
}

bool PostgresRecords::insert(const std::string& rows, std::string& error, bool& asData) {
    const Result result(connection_->run(kInsert, {rows}));
    if (result.ok()) {
        return true;
    }
    error = result.error();
    // Class 22 (data exception) and 23 (integrity): this row, not the database.
    const std::string state = result.state();
    asData = state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0;
    if (PQstatus(connection_->conn) != CONNECTION_OK) {
        drop();
    }
    return false;
}

bool PostgresRecords::store(const std::vector<Json>& rows, std::vector<size_t>& refused,
                            std::string& error) {
    if (!ready(error)) {
        return false;
    }
    Json batch = Json::array();
    for (const Json& row : rows) {
        batch.push_back(row);
    }
    bool asData = false;
    if (insert(batch.dump(-1, ' ', false, Json::error_handler_t::replace), error, asData)) {
        return true;
    }
    if (!asData) {
        return false;
    }
    // A row the database will not take holds up no other: each alone, and
    // those it refuses are passed over.
    std::string refusal;
    for (size_t i = 0; i < rows.size(); ++i) {
        bool data = false;
        std::string words;
        if (!insert("[" + rows[i].dump(-1, ' ', false, Json::error_handler_t::replace) + "]", words,
                    data)) {
            if (!data) {
                error = words;
                return false;
            }
            refused.push_back(i);
            refusal = words;
        }
    }
    error = refusal;
    return true;
}

}  // namespace units
