// SPDX-License-Identifier: Apache-2.0
#pragma once
// The throwaway PostgreSQL cluster the database tests run against: started by
// ctest's fixture (scripts/pg-cluster.sh, test PostgresClusterStart) before
// the first of them and stopped after the last. A test that finds no cluster
// fails with the reason; it never skips.

#include <string>

namespace testsupport {

struct PostgresCluster {
    std::string url;       // postgresql://tessaril@127.0.0.1:PORT/tessaril, no password in it
    std::string passFile;  // a PGPASSFILE that holds the role's password
    std::string password;  // the role's password, for a test that gives a wrong one
    std::string adminUrl;  // the superuser over the cluster's socket, for the tests' own checks
    std::string host;      // the socket folder
    std::string bin;       // the server's programs (psql, pg_ctl)
    int port = 0;
};

// The cluster, read from the file the fixture wrote; a gtest failure (and an
// empty url) when there is none.
const PostgresCluster& postgresCluster();

// Runs `sql` through psql as the superuser; its output (-At: unaligned, tuples
// only), or a gtest failure.
std::string adminQuery(const std::string& sql);

}  // namespace testsupport
