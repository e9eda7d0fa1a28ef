// SPDX-License-Identifier: Apache-2.0
// The Windows build under Wine, on pseudo-terminals linked as COM ports: a
// station watching two units in a console, and units whose replies carry
// control bytes.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#ifdef TESSARIL_WINDOWS_EXE

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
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

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string asCsvText(const OrderedJson& value) {
    if (value.is_null()) {
        return "";
    }
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The Wine settings of a prefix of the tests' own, whose only COM ports are
// the links wine-com-ports.sh makes.
std::vector<std::string> wineEnvironment(const std::string& prefix) {
    return {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mountmgr.sys=d"};
}

// Links COM<number> to each device, in a prefix of its own; its server is
// stopped with the object.
class WinePrefix {
  public:
    explicit WinePrefix(std::string suffix)
        : path_(std::string(TESSARIL_WINE_PREFIX) + "-" + std::move(suffix)) {}
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;
    ~WinePrefix() {
        // A server that already ended leaves nothing to stop.
        [[maybe_unused]] const int stopped = std::system(
            ("WINEPREFIX=" + shellQuoted(path_) + " wineserver -k >/dev/null 2>&1").c_str());
    }

    bool link(const std::vector<std::pair<int, std::string>>& ports) const {
        std::string command = shellQuoted(TESSARIL_SOURCE_DIR "/tests/e2e/wine-com-ports.sh") +
                              " " + shellQuoted(path_);
        for (const auto& [number, device] : ports) {
            command += " " + std::to_string(number) + " " + shellQuoted(device);
        }
        return std::system(command.c_str()) == 0;
    }

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A console a person watches: a tmux pane of its own server, the program in
// it, what the pane shows read as its lines and keys typed into it. Wine
// gives a program started on a terminal a Windows console on it.
class ConsolePane {
  public:
    explicit ConsolePane(const TempDir& folder)
        : folder_(folder), socket_(folder.file("tmux.sock")), status_(folder.file("pane.status")) {}
    ConsolePane(const ConsolePane&) = delete;
    ConsolePane& operator=(const ConsolePane&) = delete;
    ~ConsolePane() { tmux({"kill-server"}); }

    // Runs `argv` with `environment` in a pane of 120 x 40; its exit status
    // goes to a file, and the pane stays to be read.
    bool start(const std::vector<std::string>& environment, const std::vector<std::string>& argv) {
        std::string command = "env";
        for (const std::string& variable : environment) {
            command += " " + shellQuoted(variable);
        }
        for (const std::string& argument : argv) {
            command += " " + shellQuoted(argument);
        }
        command += "; echo $? >" + shellQuoted(status_) + "; exec sleep 3600";
        return tmux({"new-session", "-d", "-s", "pane", "-x", "120", "-y", "40", command});
    }

    // What the pane shows, one entry a line, trailing blanks cut.
    std::vector<std::string> screen() {
        const std::string shown = folder_.file("pane.txt");
        if (!tmux({"capture-pane", "-p", "-t", "pane"}, shown)) {
            return {};
        }
        std::vector<std::string> lines = linesOf(readFile(shown));
        for (std::string& line : lines) {
            line.erase(line.find_last_not_of(' ') + 1);
        }
        while (!lines.empty() && lines.back().empty()) {
            lines.pop_back();
        }
        return lines;
    }

    bool press(const std::string& key) { return tmux({"send-keys", "-t", "pane", key}); }

    // The program's exit status once it has ended, within `timeoutMs`; -1 otherwise.
    int waitForStatus(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            const std::string text = readFile(status_);
            if (!text.empty() && text.back() == '\n') {
                return std::atoi(text.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

  private:
    bool tmux(const std::vector<std::string>& arguments, const std::string& output = {}) const {
        std::vector<std::string> argv = {"/usr/bin/tmux", "-S", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess process(argv, "", output.empty() ? folder_.file("tmux.out") : output, {},
                             folder_.file("tmux.err"));
        return process.wait(10000) == 0;
    }

    const TempDir& folder_;
    std::string socket_;
    std::string status_;
};

struct Unit {
    std::unique_ptr<TempDir> folder;
    std::unique_ptr<SimProcess> process;
    std::string line;
};

class WindowsUnderWine : public testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

    void startUnit(const std::vector<std::string>& options) {
        Unit unit;
        unit.folder = std::make_unique<TempDir>("wine-unit");
        std::vector<std::string> arguments = {"--out-dir", unit.folder->path()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        unit.process = std::make_unique<SimProcess>(arguments);
        unit.line = unit.process->waitForPty(10000);
        ASSERT_FALSE(unit.line.empty()) << unit.process->said();
        units_.push_back(std::move(unit));
    }

    std::string unitFile(size_t unit, const std::string& name) const {
        return readFile(units_[unit].folder->file(name));
    }

    TempDir folder_{"wine-e2e"};
    std::vector<Unit> units_;
};

// The station as an operator runs it on Windows: in a console, two sockets, a
// unit to update on COM3 and a current one on COM4. Both attempts land in
// both record files through the Win32 files; the board stands in place on the
// console; Ctrl-C typed there ends the idle station with status 0.
TEST_F(WindowsUnderWine, StationInAConsoleUpdatesOneUnitSkipsACurrentOneAndEndsOnCtrlC) {
    const auto startedAt = Clock::now();
    // The smallest images (RX, XC7A35) and a short restart: the least wall time.
    ASSERT_NO_FATAL_FAILURE(startUnit({"--role", "rx", "--revision", "2", "--device", "1",
                                       "--line-rate", "--reboot-silence-ms", "2000"}));
    ASSERT_NO_FATAL_FAILURE(startUnit({"--fw-version", FIRMWARE_VERSION_TO_UPLOAD}));
    const WinePrefix prefix("station");
    ASSERT_TRUE(prefix.link({{3, units_[0].line}, {4, units_[1].line}}));

    const std::string station = "bench 2, west";  // a name each CSV row must quote
    ConsolePane pane(folder_);
    ASSERT_TRUE(
        pane.start(wineEnvironment(prefix.path()),
                   {"/usr/bin/wine", TESSARIL_WINDOWS_EXE, "--watch", "--port", "COM3", "--port",
                    "COM4", "--fast", "--log-dir", folder_.file("logs"), "--station", station}));

    // Both attempts recorded and the board showing their ends.
    const auto hasLine = [](const std::vector<std::string>& lines, const std::string& start) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    std::vector<std::string> board;
    double skippedAfter = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(420);
    while (Clock::now() < deadline && pane.waitForStatus(0) < 0) {
        const size_t records = linesOf(readFile(folder_.file("logs/attempts.jsonl"))).size();
        if (skippedAfter < 0 && records > 0) {
            skippedAfter = secondsSince(startedAt);
        }
        board = pane.screen();
        if (records == 2 && hasLine(board, "Updated 1, failed 0, skipped 1;")) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double recordedAfter = secondsSince(startedAt);
    std::string shown;
    for (const std::string& line : board) {
        shown += line + "\n";
    }
    ASSERT_TRUE(hasLine(board, "Updated 1, failed 0, skipped 1;")) << shown;

    // Drawn in place: the banner, then each socket's line and the totals once,
    // no sequence left as text.
    const std::string banner = "Watching for units to update to firmware " +
                               std::string(FIRMWARE_VERSION_TO_UPLOAD) + "; Ctrl-C ends.";
    const auto at =
        static_cast<size_t>(std::find(board.begin(), board.end(), banner) - board.begin());
    ASSERT_EQ(at + 4, board.size()) << "the banner, then three lines of the board\n" << shown;
    EXPECT_EQ(board[at + 1].rfind("COM3 ", 0), 0U) << shown;
    EXPECT_NE(board[at + 1].find(" done, for "), std::string::npos) << shown;
    EXPECT_EQ(board[at + 2].rfind("COM4 ", 0), 0U) << shown;
    EXPECT_NE(board[at + 2].find(" skipped (already current), for "), std::string::npos) << shown;
    EXPECT_EQ(board[at + 3].rfind("Updated 1, failed 0, skipped 1; ", 0), 0U) << shown;
    EXPECT_EQ(shown.find("[K"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("[1A"), std::string::npos) << shown;

    const auto interruptedAt = Clock::now();
    ASSERT_TRUE(pane.press("C-c"));
    const int status = pane.waitForStatus(20000);
    const double endedAfter = secondsSince(interruptedAt);
    EXPECT_EQ(status, EXIT_STATUS_SUCCESS);
    shown.clear();
    for (const std::string& line : pane.screen()) {
        shown += line + "\n";
    }
    EXPECT_NE(shown.find("\nWatching ended. Updated 1, failed 0, skipped 1; "), std::string::npos)
        << shown;
    std::printf(
        "[ timing   ] Wine station: current unit recorded %.1f s, both %.1f s after the start; "
        "ended %.1f s after Ctrl-C; %.1f s in all\n",
        skippedAfter, recordedAfter, endedAfter, secondsSince(startedAt));

    // attempts.jsonl: one whole line per attempt.
    const std::string jsonText = readFile(folder_.file("logs/attempts.jsonl"));
    ASSERT_FALSE(jsonText.empty());
    EXPECT_EQ(jsonText.back(), '\n');
    std::vector<OrderedJson> records;
    for (const std::string& line : linesOf(jsonText)) {
        OrderedJson record = OrderedJson::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << line;
        EXPECT_EQ(record.at("station"), station);
        records.push_back(std::move(record));
    }
    ASSERT_EQ(records.size(), 2U) << jsonText;
    for (const OrderedJson& record : records) {
        SCOPED_TRACE(record.dump());
        const std::string device = record.at("device").get<std::string>();
        EXPECT_EQ(record.at("status"), EXIT_STATUS_SUCCESS);
        if (device.size() >= 4 && device.compare(device.size() - 4, 4, "COM3") == 0) {
            EXPECT_EQ(record.at("cause"), "");
            EXPECT_EQ(record.at("firmware_before"), "1.0.9");
            EXPECT_EQ(record.at("firmware_after"), FIRMWARE_VERSION_TO_UPLOAD);
            EXPECT_EQ(record.at("logic_length"), unitFile(0, "fpga.bin").size());
            EXPECT_EQ(record.at("firmware_length"), unitFile(0, "firmware.bin").size());
        } else {
            EXPECT_EQ(device.substr(device.size() - 4), "COM4");
            EXPECT_EQ(record.at("cause"), "already-current");
            EXPECT_TRUE(record.at("logic_length").is_null());
        }
    }
    EXPECT_FALSE(unitFile(0, "fpga.bin").empty()) << "the unit on COM3 took no image";
    EXPECT_EQ(unitFile(1, "commands.log").find("%fw -l"), std::string::npos)
        << "a current unit was sent an image";

    // attempts.csv: its header once, then a row per line of attempts.jsonl
    // holding the same values.
    const std::string csvText = readFile(folder_.file("logs/attempts.csv"));
    const auto csv = parseCsv(csvText);
    ASSERT_TRUE(csv.has_value()) << csvText;
    ASSERT_EQ(csv->size(), 1 + records.size()) << csvText;
    const std::vector<std::string>& header = csv->front();
    for (size_t i = 0; i < records.size(); ++i) {
        const std::vector<std::string>& row = (*csv)[i + 1];
        ASSERT_EQ(row.size(), header.size()) << csvText;
        std::vector<std::string> fields;
        for (const auto& item : records[i].items()) {
            fields.push_back(item.key());
        }
        EXPECT_EQ(fields, header);
        for (size_t field = 0; field < header.size(); ++field) {
            if (header[field] != "seconds") {  // a number's digits may be written otherwise
                EXPECT_EQ(row[field], asCsvText(records[i].at(header[field]))) << header[field];
            }
        }
    }
}

// Ctrl-C twice in the console while a unit is being updated: the unit's own
// process stops (the stops reach it without a Ctrl-Break, which Wine does not
// pass on), and the station ends with 130 and a record of the interruption.
// The Windows station's board (--board), read from Linux over loopback: the
// page and the state naming its socket, which ends skipped.
TEST_F(WindowsUnderWine, StationServesItsBoard) {
    ASSERT_NO_FATAL_FAILURE(startUnit({"--fw-version", FIRMWARE_VERSION_TO_UPLOAD}));
    const WinePrefix prefix("station-board");
    ASSERT_TRUE(prefix.link({{4, units_[0].line}}));
    int port = 0;
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        ::close(probe);
    }
    ASSERT_GT(port, 0);
    ConsolePane pane(folder_);
    ASSERT_TRUE(pane.start(
        wineEnvironment(prefix.path()),
        {"/usr/bin/wine", TESSARIL_WINDOWS_EXE, "--watch", "--port", "COM4", "--fast", "--log-dir",
         folder_.file("logs"), "--board", "127.0.0.1:" + std::to_string(port)}));
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    OrderedJson state;
    std::string page;
    const auto deadline = Clock::now() + std::chrono::seconds(180);
    bool skipped = false;
    while (!skipped && Clock::now() < deadline && pane.waitForStatus(0) < 0) {
        if (page.empty()) {
            if (httplib::Result reply = client.Get("/"); reply && reply->status == 200) {
                page = reply->body;
            }
        }
        if (httplib::Result reply = client.Get("/api/state"); reply && reply->status == 200) {
            state = OrderedJson::parse(reply->body, nullptr, false);
            skipped = state.is_object() && state.contains("sockets") &&
                      state.at("sockets").size() == 1 &&
                      state.at("sockets").at(0).value("state", "") == "skipped";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(skipped) << state.dump() << "\n" << testing::PrintToString(pane.screen());
    EXPECT_EQ(state.at("sockets").at(0).at("name"), "COM4");
    EXPECT_EQ(state.at("counts").at("skipped"), 1);
    EXPECT_NE(page.find("board.js"), std::string::npos) << page.substr(0, 400);
    ASSERT_TRUE(pane.press("C-c"));
    EXPECT_EQ(pane.waitForStatus(30000), EXIT_STATUS_SUCCESS);
}

TEST_F(WindowsUnderWine, StationInAConsoleStopsAnUpdateOnCtrlCTwice) {
    ASSERT_NO_FATAL_FAILURE(
        startUnit({"--role", "rx", "--revision", "2", "--device", "1", "--line-rate"}));
    const WinePrefix prefix("station-stop");
    ASSERT_TRUE(prefix.link({{3, units_[0].line}}));
    ConsolePane pane(folder_);
    ASSERT_TRUE(pane.start(wineEnvironment(prefix.path()),
                           {"/usr/bin/wine", TESSARIL_WINDOWS_EXE, "--watch", "--port", "COM3",
                            "--fast", "--log-dir", folder_.file("logs")}));
    // Into the logic image.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && pane.waitForStatus(0) < 0 &&
           unitFile(0, "commands.log").find("%fw -l") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(unitFile(0, "commands.log").find("%fw -l"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto interruptedAt = Clock::now();
    ASSERT_TRUE(pane.press("C-c"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(pane.press("C-c"));
    const int status = pane.waitForStatus(60000);
    const double endedAfter = secondsSince(interruptedAt);
    EXPECT_EQ(status, EXIT_STATUS_INTERRUPTED);
    std::printf("[ timing   ] Wine station: ended %.1f s after the first Ctrl-C mid-update\n",
                endedAfter);

    const std::vector<std::string> lines = linesOf(readFile(folder_.file("logs/attempts.jsonl")));
    ASSERT_EQ(lines.size(), 1U);
    const OrderedJson record = OrderedJson::parse(lines[0], nullptr, false);
    ASSERT_TRUE(record.is_object()) << lines[0];
    EXPECT_EQ(record.at("status"), EXIT_STATUS_INTERRUPTED) << lines[0];
    EXPECT_EQ(record.at("cause"), "interrupted") << lines[0];
    // Ended by its own stop, not killed once the station's grace was over.
    EXPECT_EQ(record.at("message").get<std::string>().find("did not end by itself"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(unitFile(0, "commands.log").find("%fw -h"), std::string::npos)
        << "the update went on";
}

// A unit whose model token is control bytes. What the tool writes on its
// console must carry none of them: Wine's console shows an ESC as nothing,
// a Windows console that emulates a terminal obeys it, so the bytes are read
// where the program writes them.
//
// EXPECTS the printable form of text from outside: no ESC or BEL byte, and
// the escape written as the four characters \x1b. It fails until the tool
// makes outside text printable.
TEST_F(WindowsUnderWine, ConsoleOutputCarriesNoControlByteOfAUnitsModelToken) {
    ASSERT_NO_FATAL_FAILURE(startUnit({"--role", "rx", "--revision", "2", "--device", "1",
                                       "--model", "\\e[2J\\e[H"}));   // clear the screen, home
    ASSERT_NO_FATAL_FAILURE(startUnit({"--model", "\\e]0;X\\x07"}));  // the window's title
    const WinePrefix prefix("hostile");
    ASSERT_TRUE(prefix.link({{3, units_[0].line}, {4, units_[1].line}}));

    struct Run {
        const char* what;
        std::vector<std::string> ports;
        std::vector<std::string> tokens;  // as they must be shown
    };
    const std::vector<Run> runs = {
        // The unit's own lines ("Checking fpga version").
        {"one unit", {"--port", "COM3"}, {"\\x1b[2J\\x1b[H"}},
        // The parent's lines, its table and its summary repeat each model.
        {"two units", {"--port", "COM3", "--port", "COM4"}, {"\\x1b[2J\\x1b[H", "\\x1b]0;X"}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        std::vector<std::string> argv = {"/usr/bin/wine", TESSARIL_WINDOWS_EXE, "--identify"};
        argv.insert(argv.end(), run.ports.begin(), run.ports.end());
        const std::string out = folder_.file(std::string(run.what) + ".out");
        const std::string err = folder_.file(std::string(run.what) + ".err");
        ChildProcess tool(argv, "", out, wineEnvironment(prefix.path()), err);
        EXPECT_EQ(tool.wait(120 * 1000), EXIT_STATUS_SUCCESS);
        const std::string output = readFile(out) + readFile(err);
        EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
        EXPECT_EQ(output.find('\x07'), std::string::npos) << output;
        for (const std::string& token : run.tokens) {
            EXPECT_NE(output.find(token), std::string::npos) << token << "\n" << output;
        }
    }
}

}  // namespace
}  // namespace tessaril::test

#endif
