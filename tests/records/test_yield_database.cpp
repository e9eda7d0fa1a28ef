// SPDX-License-Identifier: Apache-2.0
// The yield report from the records database gives the report the log folder
// gives for the same records, and its filters narrow it alike.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../units/YieldFixture.h"
#include "ChildProcess.h"
#include "PostgresCluster.h"

#ifndef TESSARIL_TOOL
#error "TESSARIL_TOOL must name the built program"
#endif

namespace {

using nlohmann::json;

// What `command` writes on standard output, and its exit status.
std::string runCommand(const std::string& command, int& status) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (size_t got; pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, got);
    }
    const int ended = pipe != nullptr ? pclose(pipe) : -1;
    status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
    return out;
}

// The program's standard output for `arguments`, and its exit status.
std::string runTool(const std::string& arguments, int& status) {
    return runCommand(std::string(TESSARIL_TOOL) + " " + arguments + " 2>/dev/null", status);
}

// The report without what names its sources: the rest is the same from both.
json withoutSources(json report) {
    report.erase("sources");
    report.erase("duplicates");
    return report;
}

class YieldDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        const testsupport::PostgresCluster& cluster = testsupport::postgresCluster();
        ASSERT_FALSE(cluster.url.empty());
        // A database and a folder of each test's own: ctest runs them side by side.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::string database = ("t_yield_" + name).substr(0, 63);
        testsupport::adminQuery("DROP DATABASE IF EXISTS " + database);
        testsupport::adminQuery("CREATE DATABASE " + database + " OWNER tessaril");
        url_ = cluster.url.substr(0, cluster.url.rfind('/')) + "/" + database;
        setenv("PGPASSFILE", cluster.passFile.c_str(), 1);
        folder_ = std::filesystem::temp_directory_path() / ("tessaril-yield-" + database);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::ofstream journal(folder_ / "attempts.jsonl", std::ios::binary);
        for (const std::string& line : yieldfixture::journalLines()) {
            journal << line;
        }
        journal.close();
        // The records as a station forwards them: the tool's own schema and
        // rows, from the journal of the folder the report reads too. The
        // station watches a socket whose adapter is never there, so it only
        // forwards; the journal's whole records are 82 (one line twice).
        tessaril::test::ChildProcess station(
            {TESSARIL_TOOL, "--watch", "--port", "usb-sn:NOT-THERE", "--log-dir", folder_.string(),
             "--records", url_},
            "", (folder_ / "station.out").string(), {}, (folder_ / "station.err").string());
        const std::string admin =
            cluster.adminUrl.substr(0, cluster.adminUrl.rfind('/')) + "/" + database;
        const std::string count = cluster.bin + "/psql -X -q -At '" + admin +
                                  "' -c 'SELECT count(*) FROM attempts' 2>/dev/null";
        std::string stored;
        for (int tries = 0; tries < 600 && stored != "82\n"; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int status = -1;
            stored = runCommand(count, status);
        }
        EXPECT_EQ(station.stop(10000), 0);
        ASSERT_EQ(stored, "82\n") << "the station's forwarding did not store the journal";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string url_;
    std::filesystem::path folder_;
};

TEST_F(YieldDatabase, GivesTheReportOfTheLogFolderAndFiltersAlike) {
    const std::vector<std::string> filters = {
        "",
        "--since 2027-01-02T00:00:00+01:00 --until 2027-01-02T08:10:00+01:00",
        "--station line-2",
        "--work-order WO-1",
    };
    for (const std::string& filter : filters) {
        SCOPED_TRACE(filter);
        int fromFiles = -1;
        int fromDatabase = -1;
        const std::string files =
            runTool("--yield " + folder_.string() + " --json " + filter, fromFiles);
        const std::string database = runTool("--yield " + url_ + " --json " + filter, fromDatabase);
        ASSERT_EQ(fromFiles, 0);
        ASSERT_EQ(fromDatabase, 0);
        const json fileReport = json::parse(files);
        const json databaseReport = json::parse(database);
        EXPECT_EQ(withoutSources(databaseReport), withoutSources(fileReport));
        EXPECT_EQ(databaseReport["sources"][0]["records"], databaseReport["counted"]);
        EXPECT_EQ(databaseReport["sources"][0]["passed_over"], 0);
    }
    // Both at once: every record is in both, and counts once; the earlier
    // version's two, which have no attempt_id, too, by the id of their line.
    int status = -1;
    const json both =
        json::parse(runTool("--yield " + folder_.string() + " " + url_ + " --json", status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(both["counted"], 82);
    EXPECT_EQ(both["duplicates"], 1 + 82);
    // A scheme is any case; libpq knows only the lower.
    const std::string upper = "POSTGRESQL" + url_.substr(url_.find(':'));
    int fromUpper = -1;
    const std::string said = runTool("--yield " + upper + " --json", fromUpper);
    ASSERT_EQ(fromUpper, 0) << said;
    EXPECT_EQ(json::parse(said)["counted"], 82);
}

}  // namespace
