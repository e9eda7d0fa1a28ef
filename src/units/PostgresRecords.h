// SPDX-License-Identifier: Apache-2.0
#pragma once
// The records database on PostgreSQL, through libpq (Linux builds only). The
// schema is the tool's: created when missing and migrated, one numbered
// migration a transaction, under an advisory lock so that two stations
// starting together do not both migrate.

#include <memory>
#include <string>
#include <vector>

#include "units/RecordsForwarding.h"

namespace units {

// The newest schema this tool knows.
constexpr int kRecordsSchemaVersion = 1;

class PostgresRecords final : public RecordsDatabase {
  public:
    // `url` as given (libpq reads every parameter in it, sslmode too).
    explicit PostgresRecords(const std::string& url);
    ~PostgresRecords() override;
    PostgresRecords(const PostgresRecords&) = delete;
    PostgresRecords& operator=(const PostgresRecords&) = delete;

    bool store(const std::vector<Json>& rows, std::vector<size_t>& refused,
               std::string& error) override;
    // Connects (and migrates) unless connected; false with the words why.
    bool ready(std::string& error);

  private:
    bool migrate(std::string& error);
    bool insert(const std::string& rows, std::string& error, bool& asData);
    void drop();

    std::string url_;
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace units
