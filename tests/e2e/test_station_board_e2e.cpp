// SPDX-License-Identifier: Apache-2.0
// The station's board (--board) end to end: the built tool watching three
// simulated units, one updated, one failing, one already current, and its
// board read over HTTP as a browser or a program reads it.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SimProcess.h"
#include "TessarilFwUpgrade.h"
#include "TestIo.h"

namespace tessaril::test {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A loopback port nobody listens on now.
int freePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The port in `address` is still zero, which asks the kernel to pick a free one; getsockname
    // then reads back which it took. If either call fails, `port` stays 0, and the test's
    // ASSERT_GT stops there.
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(probe);
    return port;
}

// Gives a null value when there is no reply or the status is not 200, so a caller can poll before
// the board is listening.
Json getJson(httplib::Client& client, const std::string& path) {
    httplib::Result reply = client.Get(path);
    if (!reply || reply->status != 200) {
        return Json();
    }
    // With exceptions off, a body that is not JSON becomes a discarded value, for which
    // is_object() is false.
    return Json::parse(reply->body, nullptr, false);
}

// The state of the board's socket `index` (in the order of the --port options).
std::string socketState(const Json& state, size_t index) {
    // A missing or short state reads as "", which matches none of the ends the test waits for, so
    // polling simply goes on.
    if (!state.is_object() || !state.contains("sockets") || state.at("sockets").size() <= index) {
        return "";
    }
    return state.at("sockets").at(index).value("state", "");
}

class StationBoardEndToEnd : public testing::Test {
  protected:
    // Members are destroyed in reverse order, so the process object goes before the folder it was
    // told to write to.
    struct Unit {
        std::unique_ptr<TempDir> folder;
        std::unique_ptr<SimProcess> process;
        std::string line;
    };

    // A failed ASSERT here returns from this helper alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. A unit that gave no line is never added to
    // `units_`.
    void startUnit(std::vector<std::string> options) {
        Unit unit;
        unit.folder = std::make_unique<TempDir>("board-unit");
        std::vector<std::string> arguments = {"--out-dir", unit.folder->path()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        unit.process = std::make_unique<SimProcess>(arguments);
        unit.line = unit.process->waitForPty(10000);
        ASSERT_FALSE(unit.line.empty()) << unit.process->said();
        units_.push_back(std::move(unit));
    }

    TempDir folder_{"station-board-e2e"};
    std::vector<Unit> units_;
};

// One updated, one failed, one skipped: the state names each socket's end and
// counts them, the journal's attempts come newest first, the stream carries
// the attempts as --json tells them, and a request that would change
// something is refused while the station goes on as before.
TEST_F(StationBoardEndToEnd, ThreeSocketsOnTheBoard) {
    // The order of these three calls matters: unit 0 is to be updated, unit 1 to fail and unit 2
    // to be skipped, and `ends` and the socket indexes below rely on it.
    ASSERT_NO_FATAL_FAILURE(startUnit({}));
    ASSERT_NO_FATAL_FAILURE(startUnit({"--identity", "Some other unit\\r\\n"}));
    ASSERT_NO_FATAL_FAILURE(startUnit({"--fw-version", FIRMWARE_VERSION_TO_UPLOAD}));
    const int port = freePort();
    ASSERT_GT(port, 0);
    std::vector<std::string> argv = {TESSARIL_TOOL,
                                     "--watch",
                                     "--fast",
                                     "--log-dir",
                                     folder_.file("logs"),
                                     "--station",
                                     "Line 2 <b>west</b>",
                                     "--operator",
                                     "M. Keller",
                                     "--board",
                                     "127.0.0.1:" + std::to_string(port)};
    // Ports are passed in the order of `units_`, so socket i on the board is unit i.
    for (const Unit& unit : units_) {
        argv.insert(argv.end(), {"--port", unit.line});
    }
    ChildProcess tool(argv, "", folder_.file("tool.out"), {}, folder_.file("tool.err"));
    ASSERT_TRUE(tool.started());
    const auto said = [&] {
        return readFile(folder_.file("tool.out")) + readFile(folder_.file("tool.err"));
    };

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    // The stream, read from the start on a thread of its own.
    std::string stream;
    // Guards `stream`, which the reader thread appends to and the test reads at its end.
    std::mutex streamMutex;
    std::atomic<bool> streamEnded{false};
    std::thread reader([&] {
        httplib::Client events("127.0.0.1", port);
        events.set_read_timeout(120);
        // The tool may not be listening yet, so a try that brought no bytes is repeated after 100
        // ms, up to 50 times. Once anything has arrived there is no second connection, which could
        // mix a repeated beginning into the text.
        for (int tries = 0; tries < 50 && !streamEnded; ++tries) {
            events.Get("/events", [&](const char* data, size_t length) {
                std::lock_guard<std::mutex> lock(streamMutex);
                stream.append(data, length);
                // Returning false ends the request. The whole text is searched, not just the new
                // piece, because the marker may be split between two pieces.
                return stream.find("event: stopped") == std::string::npos;
            });
            std::lock_guard<std::mutex> lock(streamMutex);
            if (!stream.empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // However the test ends: the station goes first, which ends the stream.
    struct AtTheEnd {
        std::function<void()> call;
        // Runs on a failed ASSERT's early return too. Destroying a thread that is still joinable
        // would terminate the test program, and this object, declared after the thread and the
        // data it uses, is destroyed before them.
        ~AtTheEnd() { call(); }
    } atTheEnd{[&] {
        if (tool.wait(0) < 0) {
            tool.signal(SIGKILL);
            tool.wait(10000);
        }
        // Set before the join, so a reader still retrying leaves its loop at the next check.
        streamEnded = true;
        if (reader.joinable()) {
            reader.join();
        }
    }};

    const std::vector<std::string> ends = {"done", "failed", "skipped"};
    Json state;
    const auto deadline = Clock::now() + std::chrono::seconds(480);
    bool ended = false;
    while (!ended && Clock::now() < deadline && tool.wait(0) < 0) {
        state = getJson(client, "/api/state");
        // Starts true and is cleared by any mismatch, so all three ends must stand in the same
        // reply: "done", "failed" and an unfinished third socket give false.
        ended = true;
        for (size_t i = 0; i < units_.size(); ++i) {
            ended = ended && socketState(state, i) == ends[i];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(ended) << state.dump() << "\n" << said();

    // The markup in the name comes back unchanged in the JSON.
    EXPECT_EQ(state.at("station"), "Line 2 <b>west</b>");
    EXPECT_EQ(state.at("operator"), "M. Keller");
    EXPECT_TRUE(state.at("work_order").is_null());
    EXPECT_EQ(state.at("running"), true);
    EXPECT_EQ(state.at("counts"), (Json{{"updated", 1}, {"failed", 1}, {"skipped", 1}}));
    const Json& failed = state.at("sockets").at(1);
    EXPECT_FALSE(failed.value("cause_text", "").empty()) << failed.dump();
    EXPECT_EQ(state.at("sockets").at(0).at("firmware_after"), FIRMWARE_VERSION_TO_UPLOAD);
    // Today's first pass: the updated one 1 of 1, the failed 0 of 1, the skip left out.
    const Json& yield = state.at("first_pass_yield");
    ASSERT_EQ(yield.size(), 3U) << yield.dump();
    EXPECT_EQ(yield.at(0).at("first_pass"), 1);
    EXPECT_EQ(yield.at(0).at("yield"), 1.0);
    EXPECT_EQ(yield.at(1).at("attempts"), 1);
    EXPECT_EQ(yield.at(1).at("yield"), 0.0);
    EXPECT_EQ(yield.at(2).at("attempts"), 0);
    // Null, not 0.0, tells a socket with no counted attempt from one whose attempts failed, like
    // socket 1.
    EXPECT_TRUE(yield.at(2).at("yield").is_null());

    // The journal's three, newest first; `limit` holds.
    const Json attempts = getJson(client, "/api/attempts");
    ASSERT_TRUE(attempts.is_array());
    ASSERT_EQ(attempts.size(), 3U) << attempts.dump();
    // Times are compared as text, and equal ones are allowed; the exact newest entry is checked
    // against the journal below.
    EXPECT_GE(attempts.at(0).at("time").get<std::string>(),
              attempts.at(2).at("time").get<std::string>());
    std::set<std::string> causes;
    for (const Json& attempt : attempts) {
        causes.insert(attempt.value("cause", ""));
    }
    EXPECT_TRUE(causes.count("already-current") == 1 && causes.count("unknown-unit") == 1)
        << attempts.dump();
    const std::string journal = readFile(folder_.file("logs/attempts.jsonl"));
    // The search starts before the final newline. For "a\nb\n", of size 4, it starts at index 2,
    // finds the newline at 1 and takes "b\n". With a single line rfind gives npos, and adding 1
    // wraps to 0, the start of the text.
    const std::string lastLine =
        journal.substr(journal.rfind('\n', journal.size() - 2) + 1, std::string::npos);
    EXPECT_EQ(attempts.at(0), Json::parse(lastLine)) << "not the newest first";
    EXPECT_EQ(getJson(client, "/api/attempts?limit=1").size(), 1U);

    // Nothing changes the station.
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        // The second letter tells POST from PUT; what remains is DELETE.
        httplib::Result reply = method[0] == 'P' && method[1] == 'O'
                                    ? client.Post("/api/state", "{}", "application/json")
                                : method[0] == 'P'
                                    ? client.Put("/api/state", "{}", "application/json")
                                    : client.Delete("/api/attempts");
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ(reply->status, 405) << method;
    }
    // Compared with the state taken before the refused requests.
    EXPECT_EQ(getJson(client, "/api/state").at("counts"), state.at("counts"));
    EXPECT_EQ(getJson(client, "/api/attempts").size(), 3U);

    ASSERT_TRUE(tool.signal(SIGINT));
    // Socket 1 failed, so a station ended by Ctrl-C still reports that in its exit status.
    EXPECT_EQ(tool.wait(20000), EXIT_STATUS_SOME_UNITS_FAILED) << said();
    // Called early so that the reader is joined and the stream complete before it is examined; the
    // empty replacement leaves the destructor nothing to do.
    atTheEnd.call();
    atTheEnd.call = [] {};
    std::lock_guard<std::mutex> lock(streamMutex);
    // Each attempt as --json tells it, with its port, and the end said.
    size_t attemptEvents = 0;
    for (size_t at = stream.find("data: {\"event\":\"attempt\""); at != std::string::npos;
         at = stream.find("data: {\"event\":\"attempt\"", at + 1)) {
        const size_t end = stream.find('\n', at);
        // The 6 is the length of "data: ". With `at` 100 and `end` 180, the JSON is the 74
        // characters from 106.
        const Json event = Json::parse(stream.substr(at + 6, end - at - 6), nullptr, false);
        EXPECT_TRUE(event.contains("port") && event.contains("attempt_id")) << event.dump();
        ++attemptEvents;
    }
    EXPECT_EQ(attemptEvents, 3U) << stream;
    EXPECT_NE(stream.find("\"event\":\"progress\""), std::string::npos);
    EXPECT_NE(stream.find("\"running\":false"), std::string::npos);
    EXPECT_NE(stream.find("event: stopped"), std::string::npos);
}

// A board that cannot listen refuses the station before a unit is touched.
TEST_F(StationBoardEndToEnd, ABoardPortInUseRefusesTheStation) {
    ASSERT_NO_FATAL_FAILURE(startUnit({}));
    httplib::Server other;
    const int port = other.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until stop() is called, so it needs its own thread, and stop() has
    // to come before the join.
    std::thread serving([&] { other.listen_after_bind(); });
    ChildProcess tool({TESSARIL_TOOL, "--watch", "--port", units_[0].line, "--log-dir",
                       folder_.file("logs"), "--board", "127.0.0.1:" + std::to_string(port)},
                      "", folder_.file("tool.out"), {}, folder_.file("tool.err"));
    ASSERT_TRUE(tool.started());
    // No signal is sent here: the tool has to end by itself within 20 seconds.
    EXPECT_EQ(tool.wait(20000), EXIT_STATUS_USAGE);
    const std::string out = readFile(folder_.file("tool.out"));
    EXPECT_NE(out.find("is in use"), std::string::npos) << out;
    EXPECT_EQ(readFile(units_[0].folder->file("commands.log")), "") << "a unit was touched";
    other.stop();
    serving.join();
}

}  // namespace
}  // namespace tessaril::test
