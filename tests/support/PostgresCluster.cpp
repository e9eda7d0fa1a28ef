// SPDX-License-Identifier: Apache-2.0
// The database tests' cluster, as the fixture's env file describes it.

#include "PostgresCluster.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#ifndef TESSARIL_TEST_PG_ENV
#error "TESSARIL_TEST_PG_ENV names the fixture's env file"
#endif

namespace testsupport {

namespace {

// Reads KEY=VALUE lines into a description of the cluster and runs SQL against it through psql.
// The description is built once, on the first call of postgresCluster, and shared by later
// callers. adminQuery joins its program folder and admin URL with the SQL into one shell command,
// each quoted by shellQuoted.
PostgresCluster readCluster() {
    PostgresCluster cluster;
    std::ifstream file(TESSARIL_TEST_PG_ENV);
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(file, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            // The split is at the first '=', so a value may hold more of them, as a URL with
            // parameters does; a repeated key keeps its last value.
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    // A key that was not read yields an empty string, so a missing file ends in an empty url,
    // which postgresCluster reports.
    cluster.url = values["TESSARIL_TEST_URL"];
    cluster.passFile = values["TESSARIL_TEST_PGPASSFILE"];
    cluster.password = values["TESSARIL_TEST_PASSWORD"];
    cluster.adminUrl = values["TESSARIL_TEST_ADMIN_URL"];
    cluster.host = values["TESSARIL_TEST_PGHOST"];
    cluster.bin = values["TESSARIL_TEST_PGBIN"];
    cluster.port =
        values["TESSARIL_TEST_PGPORT"].empty() ? 0 : std::stoi(values["TESSARIL_TEST_PGPORT"]);
    return cluster;
}

// A single-quoted shell word.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // A quote cannot stand inside single quotes: close the word, add an escaped quote, reopen.
        // So it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace

const PostgresCluster& postgresCluster() {
    static const PostgresCluster cluster = readCluster();
    // Checked on every call, outside the one-time read, so each test that asks fails, not only the
    // first.
    if (cluster.url.empty()) {
        ADD_FAILURE() << "no PostgreSQL cluster: " << TESSARIL_TEST_PG_ENV
                      << " is missing (run the tests through ctest, whose fixture "
                         "PostgresClusterStart starts one with scripts/pg-cluster.sh)";
    }
    return cluster;
}

std::string adminQuery(const std::string& sql) {
    const PostgresCluster& cluster = postgresCluster();
    const std::string command = shellQuoted(cluster.bin + "/psql") +
                                " -X -q -At -v ON_ERROR_STOP=1 " + shellQuoted(cluster.adminUrl) +
                                " -c " + shellQuoted(sql) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "psql could not be started";
        return "";
    }
    std::string output;
    std::array<char, 4096> buffer{};
    for (size_t got; (got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        output.append(buffer.data(), got);
    }
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << "psql: " << sql << "\n" << output;
    // Without the line feed after the last row, a single value compares directly.
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

}  // namespace testsupport
