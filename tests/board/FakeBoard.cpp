// SPDX-License-Identifier: Apache-2.0
// tessaril-fake-board: the board's server with made-up sockets, for the
// browser test (no station yet). It serves on 127.0.0.1 and takes one command
// per line on standard input, answering each on standard output:
//   scene waiting|updating|mixed|stopped   publish that state (stopped also stops)
//   progress N    COM4 updating at N %; answers "published N <ms since the epoch>"
//   attempt       one more failed attempt, as an event and in the journal
//   flow S R      R events a second for S seconds, each with a new state
//   cpu           "cpu <user ms> <system ms>" of this process
//   figures       "figures <streams open> <served> <dropped> <refused>"
//   quit          (or the end of the input)
//   tessaril-fake-board [PORT]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "units/BoardServer.h"

using units::Json;

namespace {

// Wall-clock time, so the number can be compared with one taken by another process on the same
// machine. It can jump when the clock is set, which is why the flow command measures its duration
// with steady_clock instead.
long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every key is there from the start, null where nothing is known yet, so a scene overwrites only
// what it shows and the rest still goes out as null.
Json socketAt(const std::string& name, const std::string& serial, const std::string& location,
              const std::string& state) {
    return Json{{"name", name},
                {"adapter_serial", serial},
                {"adapter_location", location},
                {"state", state},
                {"phase", nullptr},
                {"percent", nullptr},
                {"elapsed", nullptr},
                {"variant", nullptr},
                {"firmware_before", nullptr},
                {"firmware_after", nullptr},
                {"cause_text", nullptr}};
}

// The other scenes start from a fresh copy of this one, so nothing is left over from the scene
// before. They reach the sockets by position (0 is COM3, 1 is COM4, 2 is COM5), so a change of
// this order must be followed there.
Json baseState() {
    return Json{{"station", "Line 2 west"},
                {"operator", "M. Keller"},
                {"work_order", "WO-2027-0117"},
                {"lot", "L-42"},
                {"running", true},
                {"counts", Json{{"updated", 0}, {"failed", 0}, {"skipped", 0}}},
                {"units_per_hour", 0.0},
                {"records", Json{{"waiting", 0}, {"since", nullptr}, {"error", nullptr}}},
                {"sockets", Json::array({socketAt("COM3", "FT4X1A2B", "1-1.2", "waiting"),
                                         socketAt("COM4", "FT4X1A2C", "1-1.3", "waiting"),
                                         socketAt("COM5", "FT4X1A2D", "1-1.4", "waiting")})},
                {"first_pass_yield", Json::array()}};
}

Json updatingState(int percent) {
    Json state = baseState();
    // A reference into the array inside `state`: it holds only while no socket is added or
    // removed, as the array may then move its elements.
    Json& com3 = state["sockets"][0];
    com3["state"] = "probing";
    com3["phase"] = "identifying";
    Json& com4 = state["sockets"][1];
    com4["state"] = "updating";
    com4["phase"] = "logic";
    com4["percent"] = percent;
    com4["elapsed"] = 31;
    com4["variant"] = "TX rev 1 XC7A100";
    com4["firmware_before"] = "1.08";
    return state;
}

// `device` fills both "port" and "device". `after` is Json rather than text so that a failed
// attempt can pass null for the firmware it never reached.
Json attemptRecord(const std::string& time, const std::string& device, const std::string& serial,
                   int status, const std::string& cause, const std::string& message,
                   const std::string& before, const Json& after, double seconds) {
    return Json{{"event", "attempt"},
                {"time", time},
                {"station", "Line 2 west"},
                {"port", device},
                {"device", device},
                {"adapter_serial", serial},
                {"firmware_before", before},
                {"firmware_after", after},
                {"retries", 0},
                {"seconds", seconds},
                {"status", status},
                {"cause", cause},
                {"message", message}};
}

// Only the failed count depends on the argument. The three sockets stay one done, one failed and
// one skipped, however many attempts are added.
Json mixedState(int failedCount) {
    Json state = baseState();
    state["counts"] = Json{{"updated", 1}, {"failed", failedCount}, {"skipped", 1}};
    state["units_per_hour"] = 36.4;
    state["records"] = Json{
        {"waiting", 2}, {"since", "2027-01-02T14:01:12+01:00"}, {"error", "connection refused"}};
    Json& done = state["sockets"][0];
    done["state"] = "done";
    done["elapsed"] = 96;
    done["variant"] = "RX rev 2 XC7A35";
    done["firmware_before"] = "1.08";
    done["firmware_after"] = "1.10";
    // An adapter whose serial is markup: it must show as text.
    done["adapter_serial"] = "<img src=x onerror=alert(1)>";
    // "percent" and "firmware_after" are not set here and so stay null from socketAt.
    Json& failed = state["sockets"][1];
    failed["state"] = "failed";
    failed["phase"] = "logic";
    failed["elapsed"] = 12;
    failed["variant"] = "TX rev 1 XC7A100";
    failed["firmware_before"] = "1.08";
    failed["cause_text"] = "/dev/ttyUSB1: no answer from the unit after the logic image";
    Json& skipped = state["sockets"][2];
    skipped["state"] = "skipped";
    skipped["variant"] = "RX rev 2 XC7A35";
    skipped["firmware_before"] = "1.10";
    skipped["firmware_after"] = "1.10";
    // The yield is first_pass over attempts: 19 of 20 is 0.95, 12 of 18 is 0.667 when rounded.
    // With no attempts there is no ratio, so COM5 has null and not 0.
    state["first_pass_yield"] = Json::array(
        {Json{{"name", "COM3"}, {"attempts", 20}, {"first_pass", 19}, {"yield", 0.95}},
         Json{{"name", "COM4"}, {"attempts", 18}, {"first_pass", 12}, {"yield", 0.667}},
         Json{{"name", "COM5"}, {"attempts", 0}, {"first_pass", 0}, {"yield", nullptr}}});
    return state;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::stoi(argv[1]) : 0;
    units::BoardServer board("127.0.0.1", port);
    // Held for each use of `journal` once the source below is set: the source reads it while the
    // attempt command may be appending.
    std::mutex journalLock;
    // Oldest first, as the journal keeps them.
    Json journal = Json::array(
        {attemptRecord("2027-01-02T14:02:10+01:00", "/dev/ttyUSB0", "<img src=x onerror=alert(1)>",
                       0, "", "updated", "1.08", "1.10", 96.2),
         attemptRecord("2027-01-02T14:02:31+01:00", "/dev/ttyUSB1", "FT4X1A2C", 5, "no-answer",
                       "no answer from the unit after the logic image", "1.08", nullptr, 12.4),
         attemptRecord("2027-01-02T14:02:40+01:00", "/dev/ttyUSB2", "FT4X1A2D", 0,
                       "already-current", "already at firmware 1.10, left as it is", "1.10", "1.10",
                       2.1)});
    // Walks the journal from its end, so the answer is newest first and `limit` keeps the latest
    // records. With `since` at 14:02:31 on the same day and offset, the opening journal gives the
    // records of 14:02:40 and 14:02:31, in that order.
    board.setAttemptsSource([&](const std::string& since, size_t limit) {
        std::lock_guard<std::mutex> lock(journalLock);
        Json newest = Json::array();
        for (auto record = journal.rbegin(); record != journal.rend() && newest.size() < limit;
             ++record) {
            // The times are compared as text. That agrees with their order in time as long as
            // `since` has the records' layout and their +01:00 offset. A record at exactly `since`
            // is included.
            if (since.empty() || (*record)["time"].get<std::string>() >= since) {
                newest.push_back(*record);
            }
        }
        return newest;
    });
    // Started only after the attempts source is set, so no request can come before it. An empty
    // string means success.
    const std::string problem = board.start();
    if (!problem.empty()) {
        std::cerr << "tessaril-fake-board: " << problem << "\n";
        return 1;
    }
    // std::endl flushes, here and in every answer: on a pipe the line could otherwise sit in the
    // buffer while the reader waits for it.
    std::cout << "listening " << board.url() << std::endl;

    // Begins at 1 to match the one failed record in the opening journal; the first attempt command
    // makes it 2.
    int failed = 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Only the first space splits, so "flow 5 20" gives the argument "5 20". A line without a
        // space is all command, with an empty argument.
        const std::string command = line.substr(0, line.find(' '));
        const std::string argument =
            line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        if (command == "scene") {
            if (argument == "waiting") {
                board.publishState(baseState());
            } else if (argument == "updating") {
                board.publishState(updatingState(40));
            } else if (argument == "mixed") {
                board.publishState(mixedState(failed));
            } else if (argument == "stopped") {
                Json state = mixedState(failed);
                state["running"] = false;
                // Published before the stop, while the board is still serving.
                board.publishState(state);
                board.stop();
            }
            std::cout << "scene " << argument << std::endl;
        } else if (command == "progress") {
            const int percent = std::stoi(argument);
            // Taken before publishing, so a delay measured from it includes the publishing itself.
            const long long sent = epochMs();
            board.publishState(updatingState(percent));
            board.publishEvent(Json{
                {"event", "progress"}, {"port", "COM4"}, {"phase", "logic"}, {"percent", percent}});
            std::cout << "published " << percent << " " << sent << std::endl;
        } else if (command == "attempt") {
            ++failed;
            const Json record = attemptRecord(
                "2027-01-02T14:05:00+01:00", "/dev/ttyUSB1", "FT4X1A2C", 5, "not-ready",
                "the unit was not ready for the firmware", "1.08", nullptr, 40.0);
            {
                // The block ends the lock before anything is published. The record is in the
                // journal before its event goes out, so whoever asks for the attempts on seeing
                // the event finds it.
                std::lock_guard<std::mutex> lock(journalLock);
                journal.push_back(record);
            }
            board.publishState(mixedState(failed));
            // A copy, so that the other port name goes into the event only; the journal's record
            // keeps /dev/ttyUSB1.
            Json event = record;
            event["port"] = "COM4-2";
            board.publishEvent(event);
            std::cout << "attempt " << failed << std::endl;
        } else if (command == "flow") {
            const int seconds = std::stoi(argument.substr(0, argument.find(' ')));
            // With no space in the argument, npos + 1 wraps to 0 and the whole text is read again:
            // "flow 5" runs 5 seconds at 5 events a second.
            const int rate = std::stoi(argument.substr(argument.find(' ') + 1));
            const auto start = std::chrono::steady_clock::now();
            long long sent = 0;
            while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
                const int percent = static_cast<int>(sent % 100);
                board.publishState(updatingState(percent));
                board.publishEvent(Json{{"event", "progress"},
                                        {"port", "COM4"},
                                        {"phase", "logic"},
                                        {"percent", percent}});
                ++sent;
                // Each deadline is counted from `start`, so time spent publishing does not add up:
                // at 50 a second the third wait ends 60000 microseconds after the start. A loop
                // that is late does not sleep until it has caught up. The rate divides here and
                // must be above zero.
                std::this_thread::sleep_until(start +
                                              std::chrono::microseconds(sent * 1000000 / rate));
            }
            std::cout << "flowed " << sent << std::endl;
        } else if (command == "cpu") {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            // Totals for all threads since the process began, so the load over a period is the
            // difference of two answers. 2 s and 345678 microseconds print as 2345.
            std::cout << "cpu " << usage.ru_utime.tv_sec * 1000 + usage.ru_utime.tv_usec / 1000
                      << " " << usage.ru_stime.tv_sec * 1000 + usage.ru_stime.tv_usec / 1000
                      << std::endl;
        } else if (command == "figures") {
            // Read once, so the four numbers printed come from one call.
            const units::BoardFigures figures = board.figures();
            std::cout << "figures " << figures.streamsOpen << " " << figures.streamsServed << " "
                      << figures.streamsDropped << " " << figures.streamsRefused << std::endl;
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "unknown " << command << std::endl;
        }
    }
    // The attempts source refers to `journal` and `journalLock`, which are declared after `board`
    // and so destroyed before it. The board is therefore stopped while both still exist.
    board.stop();
    return 0;
}
