// SPDX-License-Identifier: Apache-2.0
// The POSIX files facet on a real disk: whole files put in place in one step,
// the run folders and their `latest` link, and what stands at a path.

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestIo.h"
#include "platform/Platform.h"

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

}  // namespace
}  // namespace tessaril::test
