// SPDX-License-Identifier: Apache-2.0
// The POSIX files facet on a real disk: whole files put in place in one step,
// the run folders and their `latest` link, and what stands at a path.

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "TestIo.h"
#include "platform/Platform.h"
#include "units/AttemptRecords.h"

namespace tessaril::test {
namespace {

// The names in `folder`, "." and ".." left out, in order.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, just as an empty one does, so a caller's
    // comparison with expected names fails.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            // Copied into a string because the next readdir on this stream may overwrite the
            // entry.
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorted names can be compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PosixFiles, AWholeFileReplacesTheOldOneAndLeavesNoTemporary) {
    TempDir dir("whole-file");
    ASSERT_FALSE(dir.path().empty());
    Platform& files = nativePlatform();
    const std::string path = dir.file("summary.json");
    ASSERT_TRUE(files.writeWholeFile(path, "{\"first\": 1}\n"));
    // Shorter than the first content, 3 bytes after 13: writing over the old bytes without cutting
    // the file would leave a tail for the next check to find.
    ASSERT_TRUE(files.writeWholeFile(path, "{}\n"));
    EXPECT_EQ(readFile(path), "{}\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"summary.json"});
    // A folder that is not there takes no file, and keeps no temporary either.
    EXPECT_FALSE(files.writeWholeFile(dir.file("gone/summary.json"), "{}\n"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"summary.json"});
}

TEST(PosixFiles, APartOfAFileFromAnOffset) {
    TempDir dir("file-at");
    ASSERT_FALSE(dir.path().empty());
    Platform& files = nativePlatform();
    const std::string path = dir.file("attempts.jsonl");
    ASSERT_TRUE(files.writeWholeFile(path, "0123456789"));
    const struct {
        uint64_t offset;
        size_t limit;
        const char* expected;
    } cases[] = {{0, 4, "0123"}, {6, 100, "6789"}, {10, 5, ""}, {50, 5, ""}};
    // A part read into a buffer larger than the part: what was read, and no more.
    const auto part = [&files](const std::string& at, uint64_t offset, size_t limit, bool& fine,
                               std::string& failure) {
        std::string into(limit + 8, '#');
        size_t read = 0;
        fine = files.readFilePart(at, offset, into.data(), limit, read, failure);
        return into.substr(0, read);
    };
    for (const auto& c : cases) {
        bool fine = false;
        std::string failure;
        EXPECT_EQ(part(path, c.offset, c.limit, fine, failure), c.expected) << c.offset;
        EXPECT_TRUE(fine) << c.offset << ": " << failure;
    }
    bool fine = true;
    std::string failure;
    EXPECT_EQ(part(dir.file("missing"), 0, 4, fine, failure), "");
    EXPECT_FALSE(fine);
    EXPECT_NE(failure.find("missing: "), std::string::npos) << failure;
    fine = true;
    failure.clear();
    EXPECT_EQ(part(dir.path(), 0, 4, fine, failure), "");
    EXPECT_FALSE(fine) << "a folder is no file";
    EXPECT_FALSE(failure.empty());
}

TEST(PosixFiles, FoldersAreMadeOnceAndAFileInTheWayFailsThem) {
    TempDir dir("folders");
    ASSERT_FALSE(dir.path().empty());
    Platform& files = nativePlatform();
    std::string failure;
    // Neither logs nor line3 exists yet, so the parent has to be made too; the makeFolder calls
    // below rely on logs being there.
    EXPECT_TRUE(files.makeFolders(dir.file("logs/line3"), failure));
    EXPECT_TRUE(files.makeFolders(dir.file("logs/line3"), failure));  // there already
    EXPECT_EQ(files.makeFolder(dir.file("logs/run"), failure), FolderMade::Made);
    // Unlike makeFolders, which returns true both times, makeFolder tells a new folder from one
    // that already stood there.
    EXPECT_EQ(files.makeFolder(dir.file("logs/run"), failure), FolderMade::AlreadyThere);

    ASSERT_TRUE(files.writeWholeFile(dir.file("plain"), "x"));
    // Emptied so that the text checked below can only come from the call in between.
    failure.clear();
    EXPECT_FALSE(files.makeFolders(dir.file("plain/below"), failure));
    EXPECT_FALSE(failure.empty());
    failure.clear();
    // The name is taken, but by a regular file, so the answer is Failed and not AlreadyThere.
    EXPECT_EQ(files.makeFolder(dir.file("plain"), failure), FolderMade::Failed);
    EXPECT_FALSE(failure.empty());
}

TEST(PosixFiles, LatestLinkFollowsTheNewestFolder) {
    TempDir dir("latest");
    ASSERT_FALSE(dir.path().empty());
    Platform& files = nativePlatform();
    std::string failure;
    ASSERT_EQ(files.makeFolder(dir.file("first"), failure), FolderMade::Made);
    ASSERT_EQ(files.makeFolder(dir.file("second"), failure), FolderMade::Made);
    files.pointLinkAt(dir.path(), "latest", "first");
    // Both sides are resolved, so the comparison holds even if the temporary folder's own path
    // runs through a link.
    EXPECT_EQ(files.canonicalPath(dir.file("latest")), files.canonicalPath(dir.file("first")));
    // The name latest is taken by now, so this call has to replace the link, not just create one.
    files.pointLinkAt(dir.path(), "latest", "second");
    EXPECT_EQ(files.canonicalPath(dir.file("latest")), files.canonicalPath(dir.file("second")));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"first", "latest", "second"}));
}

TEST(PosixFiles, WhatStandsAtAPath) {
    TempDir dir("kinds");
    ASSERT_FALSE(dir.path().empty());
    Platform& files = nativePlatform();
    ASSERT_TRUE(files.writeWholeFile(dir.file("plain"), "x"));
    struct Case {
        std::string path;
        FileKind kind;
        bool exists;
    };
    // The last path runs through a regular file: the system reports ENOTDIR there rather than
    // ENOENT, and it still counts as Missing.
    const Case cases[] = {
        {dir.file("plain"), FileKind::Regular, true},
        {dir.path(), FileKind::Folder, true},
        {"/dev/null", FileKind::Other, true},
        {dir.file("missing"), FileKind::Missing, false},
        {dir.file("plain/below"), FileKind::Missing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(files.fileKind(c.path), c.kind);
        EXPECT_EQ(files.pathExists(c.path), c.exists);
        EXPECT_EQ(files.canonicalPath(c.path).empty(), !c.exists);
    }
}

TEST(PosixClock, CalendarInTheMachinesZoneAndInUtc) {
    const char* const saved = ::getenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    // Copied before setenv, which may invalidate the pointer; from then on saved only tells an
    // unset TZ from an empty one.
    const std::string before = saved == nullptr ? "" : saved;
    ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no summer time
    ::tzset();
    // POSIX counts zone offsets westward, so XYZ-2 is UTC+2 and second 0 reads 02:00. Both times
    // are taken before TZ is put back.
    const std::tm local = nativePlatform().localTime(0);
    const std::tm utc = nativePlatform().universalTime(0);
    if (saved == nullptr) {
        ::unsetenv("TZ");
    } else {
        ::setenv("TZ", before.c_str(), 1);
    }
    ::tzset();
    EXPECT_EQ(local.tm_hour, 2);
    EXPECT_EQ(utc.tm_hour, 0);
    // tm_year counts from 1900, so 70 is 1970.
    EXPECT_EQ(utc.tm_year, 70);
    EXPECT_EQ(utc.tm_mday, 1);
}

// The calendar's time in milliseconds is the C library's time, to the second.
TEST(PosixClock, UnixTimeInMillisecondsIsTheCalendarsTime) {
    const std::time_t before = std::time(nullptr);
    const uint64_t ms = nativePlatform().unixTimeMs();
    const std::time_t after = std::time(nullptr);
    EXPECT_GE(ms / 1000, static_cast<uint64_t>(before));
    EXPECT_LE(ms / 1000, static_cast<uint64_t>(after));
}

// Each file may grow to `limit` bytes while `body` runs (RLIMIT_FSIZE: the
// write that would pass it is cut there and refused with EFBIG, as a full disk
// refuses one).
template <typename Body>
void withFileSizeLimit(uint64_t limit, Body body) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const rlimit small{static_cast<rlim_t>(limit), saved.rlim_max};
    auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    body();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
}

// An append that the file system refuses part way leaves every file as it
// was, and says which file and why; the next append starts on a line of its own.
TEST(PosixAppendDurably, ARefusedAppendLeavesEveryFileAsItWas) {
    TempDir dir("append-refused");
    Platform& files = nativePlatform();
    const std::string jsonl = dir.file("attempts.jsonl");
    const std::string csv = dir.file("attempts.csv");
    std::string failure;
    ASSERT_TRUE(files.appendDurably({{jsonl, "{\"n\":1}\n", ""}, {csv, "1\r\n", "n\r\n"}}, failure))
        << failure;
    const std::string line(40, 'x');
    // The first file fills up in the middle of its line.
    withFileSizeLimit(readFile(jsonl).size() + 10, [&] {
        EXPECT_FALSE(
            files.appendDurably({{jsonl, line + "\n", ""}, {csv, "2\r\n", "n\r\n"}}, failure));
    });
    EXPECT_EQ(failure, jsonl + ": " + std::strerror(EFBIG));
    EXPECT_EQ(readFile(jsonl), "{\"n\":1}\n");
    EXPECT_EQ(readFile(csv), "n\r\n1\r\n");
    // The second one cannot take its row after the first took its line.
    ASSERT_TRUE(files.appendDurably({{csv, std::string(100, 'y') + "\r\n", ""}}, failure))
        << failure;
    const std::string csvBefore = readFile(csv);
    withFileSizeLimit(readFile(jsonl).size() + line.size() + 10, [&] {
        EXPECT_FALSE(
            files.appendDurably({{jsonl, line + "\n", ""}, {csv, "3\r\n", "n\r\n"}}, failure));
    });
    EXPECT_EQ(failure, csv + ": " + std::strerror(EFBIG));
    EXPECT_EQ(readFile(jsonl), "{\"n\":1}\n");
    EXPECT_EQ(readFile(csv), csvBefore);
    ASSERT_TRUE(files.appendDurably({{jsonl, "{\"n\":4}\n", ""}}, failure)) << failure;
    EXPECT_EQ(readFile(jsonl), "{\"n\":1}\n{\"n\":4}\n");
}

// A FIFO with no reader, a folder that is not there, a read-only folder:
// refused at once with the system's words, never waited on.
TEST(PosixAppendDurably, WhatCannotTakeARecordIsRefusedAtOnce) {
    TempDir dir("append-refusals");
    Platform& files = nativePlatform();
    std::string failure;
    const std::string fifo = dir.file("attempts.jsonl");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(files.appendDurably({{fifo, "x\n", ""}}, failure));
    EXPECT_NE(failure.find(fifo + ": "), std::string::npos) << failure;
    EXPECT_FALSE(files.appendDurably({{dir.file("gone/attempts.csv"), "x\n", ""}}, failure));
    EXPECT_EQ(failure, dir.file("gone/attempts.csv") + ": " + std::strerror(ENOENT));
    if (::geteuid() != 0) {  // root writes anywhere
        const std::string locked = dir.file("read-only");
        ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
        EXPECT_FALSE(files.appendDurably({{locked + "/attempts.csv", "x\n", ""}}, failure));
        EXPECT_EQ(failure, locked + "/attempts.csv: " + std::strerror(EACCES));
        ::chmod(locked.c_str(), 0700);
    }
}

// Two stations that share a log folder and record their first attempts at
// the same moment: one header, both rows, both lines. Repeated, since a
// header decided before the append goes wrong only when the two meet.
TEST(PosixAppendDurably, TwoStationsRacingWriteTheHeaderOnce) {
    units::UnitRecord unit;
    unit.childPort = "/dev/ttyUSB0";
    unit.status = 0;
    const units::Json record = units::attemptRecord(unit, "t", "s");
    for (int trial = 0; trial < 30; ++trial) {
        TempDir dir("header-race");
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> stations;
        for (int station = 0; station < 2; ++station) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char start = 0;
                const bool started = ::read(go[0], &start, 1) == 0;  // both go when it closes
                std::string problem;
                ::_exit(started && units::appendAttempt(dir.path(), record, problem) ? 0 : 1);
            }
            stations.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        for (const pid_t pid : stations) {
            int status = -1;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const std::string csv = readFile(dir.file("attempts.csv"));
        const std::string header = units::attemptCsvHeader();
        ASSERT_EQ(csv.find(header), 0U) << "trial " << trial << ":\n" << csv;
        ASSERT_EQ(csv.find(header, 1), std::string::npos) << "trial " << trial << ":\n" << csv;
        ASSERT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << "trial " << trial;
        const std::string jsonl = readFile(dir.file("attempts.jsonl"));
        ASSERT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), 2) << "trial " << trial;
    }
}

// A record file that already ends in a fragment (a station killed in the
// middle of a line, or a version that let a full disk cut one): the next
// attempt still lands on a line of its own, so that it parses.
TEST(PosixAppendDurably, AnAttemptAfterACutLineStartsALineOfItsOwn) {
    TempDir dir("after-a-cut-line");
    std::ofstream(dir.file("attempts.jsonl"), std::ios::binary)
        << "{\"time\":\"x\",\"status\":2,\"cause\"";
    units::UnitRecord unit;
    unit.childPort = "/dev/ttyUSB0";
    std::string problem;
    ASSERT_TRUE(units::appendAttempt(dir.path(), units::attemptRecord(unit, "t", "s"), problem))
        << problem;
    const std::string jsonl = readFile(dir.file("attempts.jsonl"));
    const std::string last = jsonl.substr(jsonl.rfind('\n', jsonl.size() - 2) + 1);
    EXPECT_TRUE(units::Json::accept(last)) << jsonl;
}

}  // namespace
}  // namespace tessaril::test
