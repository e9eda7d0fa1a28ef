// SPDX-License-Identifier: Apache-2.0
// The throwaway cluster itself: the database tests stand on it.

#include <gtest/gtest.h>

#include "PostgresCluster.h"

namespace {

TEST(PostgresCluster, IsUpWithTheTestsRoleAndDatabase) {
    const testsupport::PostgresCluster& cluster = testsupport::postgresCluster();
    ASSERT_FALSE(cluster.url.empty());
    EXPECT_EQ(cluster.url.find(cluster.password), std::string::npos) << "the URL holds no password";
    EXPECT_EQ(testsupport::adminQuery("SELECT datname FROM pg_database WHERE datname = 'tessaril'"),
              "tessaril");
    EXPECT_EQ(
        testsupport::adminQuery("SELECT rolcanlogin FROM pg_roles WHERE rolname = 'tessaril'"),
        "t");
}

}  // namespace
