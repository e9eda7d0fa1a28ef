// SPDX-License-Identifier: Apache-2.0
#pragma once
// A fixed journal for the yield report's tests, files and database alike: two
// stations, four sockets, two variants, retries, skips, failures by several
// causes and steps, two records of an earlier version (no attempt_id, no step,
// no work order), one record written twice and one line cut short.
//
// line-1, 42 attempts every 5 min from 2027-01-01T22:00:00+01:00 (the 25th,
// index 24, is the first of 2 January there):
//   1-1.1 (adapter A1, TX rev 1): 8 updated, then 12 failed (8 no-answer
//         "sending the logic image", 4 not-ready "sending the firmware")
//   1-1.2 (adapter A2, RX rev 2): 19 updated (the first two after 1 retry),
//         1 failed (refused-checksum "sending the logic image"), 2 skipped
//   work order WO-1 for its first 21 attempts, WO-2 after.
// line-2, 40 attempts every minute from 2027-01-02T08:00:00+01:00, WO-2:
//   2-1.1 (adapter B1, TX rev 1): 14 updated, 2 failed lost-port
//         "restarting", 2 failed no-answer "sending the logic image", and 2
//         failed no-answer of an earlier version (no step)
//   2-1.2 (adapter B2, RX rev 2): 20 updated (the first after 2 retries)
// Cycle times: the TX rev 1 updates take 61, 62, ... 82 s in journal order
// (22), the RX rev 2 updates 101 ... 139 s (39).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace yieldfixture {

struct Group {
    const char* station;
    const char* location;
    const char* serial;
    const char* role;
    int revision;
    int count;
    int status;
    const char* cause;
    const char* step;  // nullptr: an earlier version's record, without step nor id
    int retriesOfFirst;
    int firstWithRetries;  // how many of the group, from its first, had retries
};

inline const std::vector<Group>& groups() {
    static const std::vector<Group> kGroups = {
        {"line-1", "1-1.1", "A1", "TX", 1, 8, 0, "", "", 0, 0},
        {"line-1", "1-1.1", "A1", "TX", 1, 8, 1, "no-answer", "sending the logic image", 0, 0},
        {"line-1", "1-1.1", "A1", "TX", 1, 4, 1, "not-ready", "sending the firmware", 0, 0},
        {"line-1", "1-1.2", "A2", "RX", 2, 19, 0, "", "", 1, 2},
        {"line-1", "1-1.2", "A2", "RX", 2, 1, 1, "refused-checksum", "sending the logic image", 0,
         0},
        {"line-1", "1-1.2", "A2", "RX", 2, 2, 0, "already-current", "", 0, 0},
        {"line-2", "2-1.1", "B1", "TX", 1, 14, 0, "", "", 0, 0},
        {"line-2", "2-1.1", "B1", "TX", 1, 2, 1, "lost-port", "restarting", 0, 0},
        {"line-2", "2-1.1", "B1", "TX", 1, 2, 1, "no-answer", "sending the logic image", 0, 0},
        {"line-2", "2-1.1", "B1", "TX", 1, 2, 1, "no-answer", nullptr, 0, 0},
        {"line-2", "2-1.2", "B2", "RX", 2, 20, 0, "", "", 2, 1},
    };
    return kGroups;
}

// The journal's lines, each with its newline; `databaseOnly` leaves out what
// a database cannot hold (the cut line, the record written twice).
inline std::vector<std::string> journalLines(bool databaseOnly = false) {
    std::vector<std::string> lines;
    int line1 = 0;
    int line2 = 0;
    int txSeconds = 61;
    int rxSeconds = 101;
    int id = 0;
    for (const Group& group : groups()) {
        for (int i = 0; i < group.count; ++i) {
            const bool first = std::string(group.station) == "line-1";
            const int index = first ? line1++ : line2++;
            char time[40];
            if (first) {
                const int minutes = 22 * 60 + 5 * index;
                const int day = minutes >= 24 * 60 ? 2 : 1;
                std::snprintf(time, sizeof time, "2027-01-0%dT%02d:%02d:00+01:00", day,
                              (minutes / 60) % 24, minutes % 60);
            } else {
                std::snprintf(time, sizeof time, "2027-01-02T%02d:%02d:00+01:00", 8 + index / 60,
                              index % 60);
            }
            const bool updated = group.status == 0 && std::string(group.cause).empty();
            double seconds = 40;
            if (updated) {
                seconds = std::string(group.role) == "TX" ? txSeconds++ : rxSeconds++;
            }
            const int retries = i < group.firstWithRetries ? group.retriesOfFirst : 0;
            const bool earlier = group.step == nullptr;
            std::string line = "{\"time\":\"" + std::string(time) + "\",\"station\":\"" +
                               group.station +
                               "\",\"port\":\"/dev/ttyUSB0\",\"adapter_serial\":\"" + group.serial +
                               "\",\"adapter_location\":\"" + group.location + "\",\"role\":\"" +
                               group.role + "\",\"revision\":" + std::to_string(group.revision) +
                               ",\"retries\":" + std::to_string(retries) +
                               ",\"seconds\":" + std::to_string(seconds) +
                               ",\"status\":" + std::to_string(group.status) + ",\"cause\":\"" +
                               group.cause + "\",\"message\":\"a \\\"quoted\\\" word\"" +
                               ",\"tool_version\":\"1.1.0\",\"swapped\":false";
            if (!earlier) {
                char uuid[40];
                std::snprintf(uuid, sizeof uuid, "0194%04x-0000-7000-8000-%012x", id, id);
                ++id;
                line += std::string(",\"attempt_id\":\"") + uuid + "\",\"step\":" +
                        (group.status == 0 ? std::string("null")
                                           : "\"" + std::string(group.step) + "\"") +
                        ",\"operator\":null,\"work_order\":\"" +
                        (first && index < 21 ? "WO-1" : "WO-2") + "\",\"lot\":null";
            }
            lines.push_back(line + "}\n");
        }
        if (!databaseOnly && group.station == std::string("line-1") &&
            group.cause == std::string("already-current")) {
            lines.push_back("{\"time\":\"2027-01-02T03:3\n");  // a crash in mid-write
            lines.push_back(lines.front());                    // the same record again
        }
    }
    return lines;
}

// A folder of the running test's own, named "<tag><test>" (ctest runs tests
// side by side), holding the fixture's journal as attempts.jsonl and nothing
// a killed run of the same test left there.
inline std::filesystem::path folderWithJournal(const std::string& tag) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        (tag + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream journal(folder / "attempts.jsonl", std::ios::binary | std::ios::trunc);
    for (const std::string& line : journalLines()) {
        journal << line;
    }
    return folder;
}

}  // namespace yieldfixture
