// SPDX-License-Identifier: Apache-2.0
// The production station (--watch) end to end: the built tool watching
// simulated units on pseudo-terminals, in real time, and killed outright in
// the middle of an update. Its attempt records are its history: whatever
// happens to the process, every attempt it finished stays on the disk, whole.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PortFree.h"
#include "SimProcess.h"
#include "TessarilFwUpgrade.h"
#include "TestIo.h"
#include "TextRecords.h"

namespace tessaril::test {
namespace {

using Clock = std::chrono::steady_clock;
using OrderedJson = nlohmann::ordered_json;

double secondsSince(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// A record's value as its CSV field shows it.
std::string asCsvText(const OrderedJson& value) {
    if (value.is_null()) {
        return "";
    }
    return value.is_string() ? value.get<std::string>() : value.dump();
}

class StationEndToEnd : public testing::Test {
  protected:
    struct Unit {
        std::unique_ptr<TempDir> folder;
        std::unique_ptr<SimProcess> process;
        std::string line;
    };

    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

    // A simulated unit at the line rate (its clock keeps step with the tool's
    // writes) with these options.
    void startUnit(std::vector<std::string> options) {
        Unit unit;
        unit.folder = std::make_unique<TempDir>("station-unit");
        std::vector<std::string> arguments = {"--out-dir", unit.folder->path(), "--line-rate"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        unit.process = std::make_unique<SimProcess>(arguments);
        unit.line = unit.process->waitForPty(10000);
        ASSERT_FALSE(unit.line.empty()) << unit.process->said();
        units_.push_back(std::move(unit));
    }

    std::string commandsOf(size_t unit) const {
        return readFile(units_[unit].folder->file("commands.log"));
    }

    std::vector<std::string> jsonLines() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(folder_.file("logs/attempts.jsonl")));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Seconds until every unit's port can be had again; -1 when one still
    // could not after `seconds`.
    double secondsUntilPortsFree(Clock::time_point from, int seconds) const {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            bool allFree = true;
            for (const Unit& unit : units_) {
                allFree = allFree && static_cast<bool>(portFreeAgain(unit.line));
            }
            if (allFree) {
                return secondsSince(from);
            }
            if (Clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    TempDir folder_{"station-e2e"};
    std::vector<Unit> units_;
};

// Three sockets: a unit already current (skipped), a unit the tool does not
// know (failed), and one being updated when the tool is killed with SIGKILL.
// The two finished attempts are on the disk, whole, in both files; the one
// under way is the only one lost; the killed tool's children go with it and
// every port is free again.
TEST_F(StationEndToEnd, KilledMidUpdateKeepsEveryEarlierRecord) {
    ASSERT_NO_FATAL_FAILURE(startUnit({"--fw-version", FIRMWARE_VERSION_TO_UPLOAD}));
    ASSERT_NO_FATAL_FAILURE(startUnit({"--identity", "Some other unit, \"v2\"\\r\\n"}));
    ASSERT_NO_FATAL_FAILURE(startUnit({}));
    // A station name that every CSV row must quote.
    const std::string station = "line 1, \"east\"";
    std::vector<std::string> argv = {TESSARIL_TOOL,        "--watch",   "--fast", "--log-dir",
                                     folder_.file("logs"), "--station", station};
    for (const Unit& unit : units_) {
        argv.insert(argv.end(), {"--port", unit.line});
    }
    const auto startedAt = Clock::now();
    ChildProcess tool(argv, "", folder_.file("tool.out"), {}, folder_.file("tool.err"));
    ASSERT_TRUE(tool.started());

    // Both short attempts recorded, and the third unit well into its logic image.
    double skippedAfter = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    bool ready = false;
    while (!ready && Clock::now() < deadline && tool.wait(0) < 0) {
        const std::vector<std::string> lines = jsonLines();
        if (skippedAfter < 0 && !lines.empty()) {
            skippedAfter = secondsSince(startedAt);
        }
        ready = lines.size() >= 2 && commandsOf(2).find("%fw -l") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << readFile(folder_.file("tool.out")) << readFile(folder_.file("tool.err"));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // into the image
    ASSERT_EQ(commandsOf(2).find("%fw -h"), std::string::npos) << "the update ended too soon";

    const auto killedAt = Clock::now();
    ASSERT_TRUE(tool.signal(SIGKILL));
    EXPECT_EQ(tool.wait(10000), 128 + SIGKILL);
    // Its children stop with their parent, and let their ports go.
    const double freed = secondsUntilPortsFree(killedAt, 10);
    EXPECT_GE(freed, 0.0) << "a child of the killed tool still holds its port";
    std::printf(
        "[ timing   ] first record (the current unit skipped) %.2f s after the start; every "
        "port free %.2f s after SIGKILL\n",
        skippedAfter, freed);

    // attempts.jsonl: one whole line per finished attempt, the fields in the
    // CSV header's order.
    const std::string csvText = readFile(folder_.file("logs/attempts.csv"));
    const auto csv = parseCsv(csvText);
    ASSERT_TRUE(csv.has_value()) << csvText;
    ASSERT_FALSE(csv->empty());
    const std::vector<std::string>& header = csv->front();
    const std::string jsonText = readFile(folder_.file("logs/attempts.jsonl"));
    ASSERT_FALSE(jsonText.empty());
    EXPECT_EQ(jsonText.back(), '\n') << "a line cut short";
    const std::vector<std::string> lines = jsonLines();
    ASSERT_EQ(lines.size(), 2U) << jsonText;
    std::vector<OrderedJson> records;
    for (const std::string& line : lines) {
        OrderedJson record = OrderedJson::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << line;
        std::vector<std::string> fields;
        for (const auto& item : record.items()) {
            fields.push_back(item.key());
        }
        EXPECT_EQ(fields, header) << line;
        EXPECT_TRUE(std::regex_match(record.value("time", ""),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
            << line;
        EXPECT_EQ(record.at("station"), station);
        EXPECT_TRUE(record.at("status").is_number_integer()) << line;
        EXPECT_TRUE(record.at("seconds").is_number()) << line;
        records.push_back(std::move(record));
    }

    // attempts.csv: one header, then one row per line of attempts.jsonl, with
    // the same values.
    ASSERT_EQ(csv->size(), 1 + records.size()) << csvText;
    EXPECT_EQ(std::count(csv->begin(), csv->end(), header), 1);
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<std::string>& row = (*csv)[i + 1];
        ASSERT_EQ(row.size(), header.size()) << csvText;
        for (size_t field = 0; field < header.size(); ++field) {
            if (header[field] != "seconds") {  // a number's digits may be written otherwise
                EXPECT_EQ(row[field], asCsvText(records[i].at(header[field]))) << header[field];
            }
        }
    }

    // The two finished attempts, and not the one under way.
    std::set<std::string> ports;
    for (const OrderedJson& record : records) {
        ports.insert(record.at("port").get<std::string>());
        if (record.at("port") == units_[0].line) {
            EXPECT_EQ(record.at("status"), EXIT_STATUS_SUCCESS);
            EXPECT_EQ(record.at("cause"), "already-current");
        } else {
            EXPECT_EQ(record.at("status"), EXIT_STATUS_UPDATE_FAILED);
            EXPECT_EQ(record.at("cause"), "unknown-unit");
        }
    }
    EXPECT_EQ(ports, (std::set<std::string>{units_[0].line, units_[1].line}));
    EXPECT_EQ(commandsOf(0).find("%fw -l"), std::string::npos)
        << "a current unit was sent an image";
    EXPECT_EQ(commandsOf(2).find("%fw -h"), std::string::npos) << "the update went on";
}

// A station stopped while idle lets its ports go: its prober, told to stop,
// closes the port and so clears its exclusive flag (a prober killed outright
// leaves it set, and every later open by anyone but root is refused).
TEST_F(StationEndToEnd, StoppedIdleLetsItsPortsGo) {
    // A silent line: a pseudo-terminal nobody answers on, its master held here.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string line = ::ptsname(master);
    // Opened before the tool: the flag can be read here while the tool holds it.
    const int watcher = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watcher, 0) << std::strerror(errno);
    ChildProcess tool({TESSARIL_TOOL, "--watch", "--port", line, "--log-dir", folder_.file("logs")},
                      "", folder_.file("tool.out"), {}, folder_.file("tool.err"));
    ASSERT_TRUE(tool.started());
    // Stopped while its prober holds the port.
    int exclusive = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while ((::ioctl(watcher, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(exclusive, 0) << "the prober never held the port";
    const auto stoppedAt = Clock::now();
    ASSERT_TRUE(tool.signal(SIGINT));
    EXPECT_EQ(tool.wait(15000), EXIT_STATUS_SUCCESS) << readFile(folder_.file("tool.out"));
    const double ended = secondsSince(stoppedAt);
    EXPECT_TRUE(portFreeAgain(line));
    std::printf("[ timing   ] an idle station ended %.2f s after Ctrl-C\n", ended);
    ::close(watcher);
    ::close(master);
}

// Two stations on one port: whichever finds it held by the other says so,
// and neither records an attempt for a silent line.
TEST_F(StationEndToEnd, ASecondStationOnAPortSaysItIsHeld) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string line = ::ptsname(master);
    std::vector<std::unique_ptr<ChildProcess>> stations;
    for (const char* name : {"a", "b"}) {
        const std::string out = folder_.file(std::string(name) + ".out");
        stations.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{TESSARIL_TOOL, "--watch", "--port", line, "--log-dir",
                                     folder_.file(std::string("logs-") + name)},
            "", out, std::vector<std::string>{}, folder_.file(std::string(name) + ".err")));
        ASSERT_TRUE(stations.back()->started());
    }
    const std::string held = "the port is held by another program";
    const auto said = [&] {
        return readFile(folder_.file("a.out")).find(held) != std::string::npos ||
               readFile(folder_.file("b.out")).find(held) != std::string::npos;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!said() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(said()) << readFile(folder_.file("a.out")) << readFile(folder_.file("b.out"));
    for (const auto& station : stations) {
        ASSERT_TRUE(station->signal(SIGINT));
        EXPECT_EQ(station->wait(15000), EXIT_STATUS_SUCCESS);
    }
    for (const char* name : {"a", "b"}) {
        EXPECT_TRUE(
            readFile(folder_.file(std::string("logs-") + name + "/attempts.jsonl")).empty());
    }
    EXPECT_TRUE(portFreeAgain(line));
    ::close(master);
}

}  // namespace
}  // namespace tessaril::test
