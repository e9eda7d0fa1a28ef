// SPDX-License-Identifier: Apache-2.0
// The board's server on a real loopback socket: what it serves, what it
// refuses, and that no client, however bad, holds the publisher or the other
// clients back.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RawHttp.h"
#include "units/BoardServer.h"

using namespace std::chrono_literals;
using tessaril::test::RawHttp;
using units::BoardLimits;
using units::BoardServer;
using units::Json;

namespace {

// Three sockets as a station shows them, with text from outside that must
// stay data: markup, a quote, a control byte and bytes that are no UTF-8.
Json threeSockets() {
    return Json::parse(R"({
        "station": "Line 2 <b>west</b>", "operator": "A. \"Quote\" O'Brien", "work_order": "WO-17",
        "lot": "L9", "running": true, "counts": {"updated": 1, "failed": 1, "skipped": 1},
        "units_per_hour": 42.5, "records": {"waiting": 0, "since": null, "error": null},
        "sockets": [
            {"name": "COM3", "adapter_serial": "<img src=x onerror=alert(1)>",
             "adapter_location": "1-1.2", "state": "done", "phase": null, "percent": null,
             "elapsed": 95, "variant": "RX rev 2 XC7A35", "firmware_before": "1.08",
             "firmware_after": "1.10", "cause_text": null},
            {"name": "COM4", "adapter_serial": "S2", "adapter_location": "1-1.3",
             "state": "failed", "phase": "logic", "percent": 40, "elapsed": 12,
             "variant": "TX rev 1 XC7A100", "firmware_before": "1.08", "firmware_after": null,
             "cause_text": "no answer from the unit\u0007"},
            {"name": "COM5", "adapter_serial": "S3", "adapter_location": "1-1.4",
             "state": "skipped", "phase": null, "percent": null, "elapsed": 2,
             "variant": "RX rev 2 XC7A35", "firmware_before": "1.10", "firmware_after": "1.10",
             "cause_text": null}],
        "first_pass_yield": [{"name": "COM3", "attempts": 10, "first_pass": 9, "yield": 0.9}]
    })");
}

// Limits short enough that tests waiting for a timeout or for stop() end within seconds. The
// fields not set here keep the defaults of BoardLimits; a test about one limit changes it on the
// returned copy before startBoard().
BoardLimits quickLimits() {
    BoardLimits limits;
    limits.readTimeout = 1000ms;
    limits.writeTimeout = 500ms;
    limits.keepAlive = 1s;
    limits.stopGrace = 2000ms;
    return limits;
}

// Owns the running server, so letting it go out of scope destroys the server, and a test can end
// it earlier with server.reset(). The port is the one really bound, not the 0 asked for.
struct Started {
    std::unique_ptr<BoardServer> server;
    int port = 0;
};

// Port 0 lets the system pick a free port, so tests running side by side do not collide; the
// number is known only after start(). The check is an EXPECT because gtest's ASSERT macros return
// without a value and do not compile in a function that returns one.
Started startBoard(BoardLimits limits = quickLimits()) {
    Started started;
    started.server = std::make_unique<BoardServer>("127.0.0.1", 0, limits);
    const std::string problem = started.server->start();
    EXPECT_EQ(problem, "");
    started.port = started.server->port();
    return started;
}

// The timeouts turn a server that hangs into an empty result after 5 s, which the callers catch
// with ASSERT_TRUE before they touch the reply.
std::unique_ptr<httplib::Client> clientOf(int port) {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_connection_timeout(5, 0);
    client->set_read_timeout(5, 0);
    return client;
}

// The SSE frames' data lines of `text`, each parsed.
std::vector<Json> dataLines(const std::string& text) {
    std::vector<Json> lines;
    size_t at = 0;
    // "data: " is 6 characters long. For "data: {}\n" at 0 the line end is at 8, so substr(6, 8 -
    // 0 - 6) gives "{}". A last line without its newline is taken up to the end of the text, and
    // parse() throws if the value is incomplete.
    while ((at = text.find("data: ", at)) != std::string::npos) {
        const size_t end = text.find('\n', at);
        lines.push_back(Json::parse(text.substr(at + 6, end - at - 6)));
        at = end;
    }
    return lines;
}

// Shared by the header test and the method test, so a route added here is covered by both. The
// last path has no handler and stands for the 404 case.
const char* const kPaths[] = {
    "/", "/board.js", "/board.css", "/api/state", "/api/attempts", "/events", "/no/such/path"};

}  // namespace

TEST(BoardServer, ServesTheStateAndThePageWithTheSameHeadersOnEveryReply) {
    Started board = startBoard();
    board.server->publishState(threeSockets());
    auto client = clientOf(board.port);

    auto state = client->Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");
    // Compared as parsed values, so the order of keys and the spacing on the wire do not matter.
    EXPECT_EQ(Json::parse(state->body), threeSockets());

    auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<script src=\"/board.js\""), std::string::npos);
    // The page reaches nothing outside the board: no other host, no font.
    for (const char* path : {"/", "/board.js", "/board.css"}) {
        auto file = client->Get(path);
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(file->body.find("http://"), file->body.find("http://www.w3.org/2000/svg"))
            << path;
        EXPECT_EQ(file->body.find("https://"), std::string::npos) << path;
        // Text from outside reaches the page as textContent only.
        for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                                   "eval(", "Function("}) {
            EXPECT_EQ(file->body.find(markup), std::string::npos) << path << ": " << markup;
        }
    }

    for (const char* path : kPaths) {
        const bool stream = std::string(path) == "/events";
        // A GET on the stream would stay open and run into the client's read timeout; HEAD brings
        // the same headers and ends at once.
        auto reply = stream ? client->Head(path) : client->Get(path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store") << path;
        EXPECT_EQ(reply->get_header_value("Referrer-Policy"), "no-referrer") << path;
        EXPECT_NE(reply->get_header_value("Content-Security-Policy").find("default-src 'none'"),
                  std::string::npos)
            << path;
        EXPECT_EQ(reply->get_header_value("Content-Security-Policy").find("unsafe-inline"),
                  std::string::npos)
            << path;
        // The 404 comes last on purpose: the header checks above apply to an error reply just as
        // to a page.
        EXPECT_EQ(reply->status, std::string(path) == "/no/such/path" ? 404 : 200) << path;
    }
    // HEAD on the stream sent no body, and gave its place back.
    EXPECT_EQ(board.server->figures().streamsOpen, 0U);
}

// nlohmann's dump() throws on invalid UTF-8 unless told to replace it, so a single odd byte from a
// unit could otherwise cost the viewers the whole state.
TEST(BoardServer, BytesThatAreNoUtf8AreServedReplacedNotRefused) {
    Started board = startBoard();
    Json state = threeSockets();
    // 0xFF and 0xFE cannot occur in UTF-8. The Json value stores them unchecked; the trouble
    // starts only when it is written out as text.
    state["sockets"][1]["cause_text"] = std::string("bad \xff\xfe bytes");
    board.server->publishState(state);
    auto reply = clientOf(board.port)->Get("/api/state");
    ASSERT_TRUE(reply);
    // EF BF BD is U+FFFD, the replacement character. Two bad bytes give two of them, and the text
    // around them survives.
    EXPECT_EQ(Json::parse(reply->body)["sockets"][1]["cause_text"],
              "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

TEST(BoardServer, EveryOtherMethodOnEveryPathIsRefusedAndChangesNothing) {
    Started board = startBoard();
    board.server->publishState(threeSockets());
    // Atomic because the source runs on a server thread while this thread waits in the client.
    // "/api/attempts" is among the paths tried, so a refused method that still reached its handler
    // would raise the count.
    std::atomic<int> journalReads{0};
    board.server->setAttemptsSource([&](const std::string&, size_t) {
        ++journalReads;
        return Json::array();
    });
    auto client = clientOf(board.port);
    // Taken after the state is published, so that this publication is not counted as a change when
    // the figures are compared at the end.
    const auto before = board.server->figures();

    for (const char* path : kPaths) {
        // The loop variable is a std::string so that the == comparisons below compare text; with
        // const char* they would compare pointers.
        for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
            httplib::Result reply = method == "POST"  ? client->Post(path, "x=1", "text/plain")
                                    : method == "PUT" ? client->Put(path, "{}", "application/json")
                                    : method == "DELETE" ? client->Delete(path)
                                    : method == "PATCH"
                                        ? client->Patch(path, "{}", "application/json")
                                        : client->Options(path);
            ASSERT_TRUE(reply) << method << " " << path;
            EXPECT_EQ(reply->status, 405) << method << " " << path;
            EXPECT_EQ(reply->get_header_value("Allow"), "GET, HEAD") << method << " " << path;
            EXPECT_EQ(reply->get_header_value("X-Content-Type-Options"), "nosniff");
        }
    }
    // A body sent along is never read as a request of its own.
    RawHttp raw(board.port);
    // Sent by hand, so the status line can be checked as it stands on the wire, without the client
    // library's reading of it.
    ASSERT_TRUE(raw.send("POST /api/state HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(raw.readUntil("\r\n\r\n", 5s));
    // rfind with position 0 can match only at the start, which makes this a "begins with" test.
    EXPECT_EQ(raw.received().rfind("HTTP/1.1 405", 0), 0U) << raw.received();

    auto state = client->Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(Json::parse(state->body), threeSockets());
    EXPECT_EQ(journalReads, 0);
    EXPECT_EQ(board.server->figures().eventsPublished, before.eventsPublished);
    EXPECT_EQ(board.server->figures().streamsServed, before.streamsServed);
}

// Follows one stream through its life: the state on opening, events in the order published, a
// newer state, and the farewell at stop(). What happened before the opening is not replayed, since
// the state is there to cover it.
TEST(BoardServer, AStreamGetsTheWholeStateThenEachEventThenTheStop) {
    Started board = startBoard();
    board.server->publishState(threeSockets());
    board.server->publishEvent(Json{{"event", "progress"}, {"port", "COM0"}});  // before: not sent

    RawHttp stream(board.port);
    ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Nothing more is published until the first state has arrived. An event sent before the stream
    // is open would be missed, as the one for COM0 above is meant to be.
    ASSERT_TRUE(stream.readUntil("event: state\ndata: ", 5s));
    ASSERT_TRUE(stream.readUntil("\n\n", 5s));
    EXPECT_NE(stream.received().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(stream.received().find("retry: 1000\n"), std::string::npos);

    for (int percent : {10, 20, 30}) {
        board.server->publishEvent(Json{{"event", "progress"},
                                        {"port", "COM4"},
                                        {"percent", percent},
                                        {"text", "line\nbreak"}});
    }
    // Waiting for the last event before publishing the next state settles the order that the
    // checks by index below rely on.
    ASSERT_TRUE(stream.readUntil("\"percent\":30", 5s)) << stream.received();
    Json next = threeSockets();
    next["counts"]["updated"] = 2;
    board.server->publishState(next);
    ASSERT_TRUE(stream.readUntil("\"updated\":2", 5s));

    std::vector<Json> lines = dataLines(stream.received());
    // One state, three events and one state make 5. The early COM0 event would make it 6.
    ASSERT_EQ(lines.size(), 5U) << stream.received();
    EXPECT_EQ(lines[0], threeSockets());
    EXPECT_EQ(lines[1]["percent"], 10);
    EXPECT_EQ(lines[2]["percent"], 20);
    EXPECT_EQ(lines[3]["percent"], 30);
    EXPECT_EQ(lines[3]["text"], "line\nbreak");  // one line on the wire, the break escaped
    EXPECT_EQ(lines[4], next);

    // The time is printed for the reader only; a limit here would fail on a slow machine without
    // anything being wrong.
    const auto stopAsked = std::chrono::steady_clock::now();
    board.server->stop();
    std::printf("[ figures  ] stop() with one stream open: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - stopAsked)
                                           .count()));
    // Read after stop() has returned: what the server sent before closing still waits in this
    // socket's buffer. The close must follow too, so a browser is not left with a dead stream.
    EXPECT_TRUE(stream.readUntil("event: stopped\n", 2s)) << stream.received();
    EXPECT_TRUE(stream.readToClose(3s));
}

TEST(BoardServer, AttemptsComeFromTheSourceWithTheQueryChecked) {
    Started board = startBoard();
    auto client = clientOf(board.port);
    auto empty = client->Get("/api/attempts");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, "[]");  // no journal yet

    std::string sinceAsked;
    size_t limitAsked = 0;
    // Replaces the source while the server runs. It fills the two captured variables on a server
    // thread; the test reads them only after the reply has come, when the call is over.
    board.server->setAttemptsSource([&](const std::string& since, size_t limit) {
        sinceAsked = since;
        limitAsked = limit;
        Json records = Json::array();
        // Counting from 10 keeps the seconds at two digits, 10 to 39, so the times stay
        // well-formed and in order.
        for (int i = 0; i < 30; ++i) {  // more than asked: the server cuts
            records.push_back(
                Json{{"time", "2027-01-02T10:00:" + std::to_string(10 + i) + "+01:00"}});
        }
        return records;
    });
    // The plus of the time zone must go as %2B, because a bare + in a query is decoded as a space.
    auto some = client->Get("/api/attempts?since=2027-01-02T08:00:00%2B01:00&limit=5");
    ASSERT_TRUE(some);
    EXPECT_EQ(some->status, 200);
    EXPECT_EQ(sinceAsked, "2027-01-02T08:00:00+01:00");
    EXPECT_EQ(limitAsked, 5U);
    EXPECT_EQ(Json::parse(some->body).size(), 5U);
    ASSERT_TRUE(client->Get("/api/attempts"));
    // Without a query the source gets an empty since and a limit of 20, so the default is set by
    // the server and not by the source.
    EXPECT_EQ(sinceAsked, "");
    EXPECT_EQ(limitAsked, 20U);

    struct Case {
        const char* query;
        int status;
    };
    // A date alone or a time down to the minute will do, but the digits must be padded: 2027-1-2
    // is refused. The limit runs from 1 to 1000, with 0 and 1001 just outside. A value out of
    // range gets a 400 and is not silently clamped.
    for (const Case& c : {Case{"since=2027-01-02", 200}, Case{"since=2027-01-02T08:00Z", 200},
                          Case{"since=yesterday", 400}, Case{"since=2027-1-2", 400},
                          Case{"since=2027-01-02T08:00%3Cscript%3E", 400}, Case{"limit=0", 400},
                          Case{"limit=1000", 200}, Case{"limit=1001", 400}, Case{"limit=-5", 400},
                          Case{"limit=abc", 400}}) {
        auto reply = client->Get(std::string("/api/attempts?") + c.query);
        ASSERT_TRUE(reply) << c.query;
        EXPECT_EQ(reply->status, c.status) << c.query << ": " << reply->body;
    }

    // The return type is written out because a lambda that only throws would be deduced as void
    // and not fit the source's signature.
    board.server->setAttemptsSource([](const std::string&, size_t) -> Json {
        throw std::runtime_error("attempts.jsonl: Permission denied");
    });
    auto broken = client->Get("/api/attempts");
    ASSERT_TRUE(broken);
    // An exception from the source ends as a 500 for this one request, with its text in the body
    // so that whoever looks at the board can see the cause.
    EXPECT_EQ(broken->status, 500);
    EXPECT_NE(broken->body.find("Permission denied"), std::string::npos);
}

TEST(BoardServer, AHeaderTooLongIsRefusedAndACutOffRequestHoldsNothing) {
    // Cut-off requests are held for 8 s; the client below gives up after 3 s,
    // so a board that let them hold it would fail it.
    BoardLimits limits = quickLimits();
    limits.readTimeout = 8000ms;
    Started board = startBoard(limits);
    board.server->publishState(threeSockets());

    RawHttp oversized(board.port);
    ASSERT_TRUE(oversized.send(
        "GET /api/state HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"));
    // The result is not checked here; the next line looks at what did arrive and shows it if it is
    // wrong.
    oversized.readUntil("\r\n\r\n", 5s);
    EXPECT_EQ(oversized.received().rfind("HTTP/1.1 400", 0), 0U)
        << oversized.received().substr(0, 80);
    EXPECT_EQ(oversized.received().find("Line 2"), std::string::npos);

    // Requests cut off mid-way, left open: each holds its own connection only.
    std::vector<std::unique_ptr<RawHttp>> cut;
    // Four places to stop: inside the request line, inside a header, before the blank line that
    // ends the headers, and before the first byte.
    for (const char* part :
         {"GET /api/st", "GET /api/state HTTP/1.1\r\nHost:", "GET / HTTP/1.1\r\n", ""}) {
        cut.push_back(std::make_unique<RawHttp>(board.port));
        ASSERT_TRUE(cut.back()->send(part));
    }
    auto client = clientOf(board.port);
    client->set_read_timeout(3, 0);
    auto reply = client->Get("/api/state");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Each is closed at its read timeout, with nothing served.
    for (auto& one : cut) {
        // 15 s leaves room beyond the 8 s read timeout. The waits overlap, as the four connections
        // were opened together, so the later ones end soon after the first.
        EXPECT_TRUE(one->readToClose(15s));
        EXPECT_EQ(one->received().find("Line 2"), std::string::npos);
    }
}

TEST(BoardServer, AClientThatNeverReadsIsDroppedAndNeverHoldsThePublisher) {
    BoardLimits limits = quickLimits();
    // A small backlog lets a stalled stream fall behind soon: 10,000 events are about 39 times
    // 256.
    limits.streamBacklog = 256;
    Started board = startBoard(limits);
    board.server->publishState(threeSockets());

    // Two streams whose clients never read past the first bytes, on small buffers.
    std::vector<std::unique_ptr<RawHttp>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<RawHttp>(board.port, 4096));
        ASSERT_TRUE(stalled.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Makes sure both streams are open and past their first state before the flood starts;
        // otherwise the publisher might run with nobody stalled.
        ASSERT_TRUE(stalled.back()->readUntil("event: state", 5s));
    }
    const Json payload = std::string(1000, 'p');  // 10 MB in all: far more than any buffer
    // Published from another thread so that this one can put a bound on it. Called directly, a
    // publishEvent that blocked would hang the whole test program.
    auto publishing = std::async(std::launch::async, [&] {
        std::vector<double> micros;
        micros.reserve(10000);
        for (int i = 0; i < 10000; ++i) {
            // The time taken includes building the Json value, so the figures are slightly above
            // the cost of publishEvent itself.
            const auto begin = std::chrono::steady_clock::now();
            board.server->publishEvent(Json{{"event", "progress"}, {"n", i}, {"text", payload}});
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                    .count());
        }
        return micros;
    });
    // A hang guard, not a measure: publishing 10,000 events takes milliseconds.
    ASSERT_EQ(publishing.wait_for(60s), std::future_status::ready) << "publishEvent blocked";
    std::vector<double> micros = publishing.get();
    // Sorted so that percentiles can be read by index: with 10,000 values the median is at 5000
    // and the 99th percentile at 9900.
    std::sort(micros.begin(), micros.end());
    std::printf(
        "[ figures  ] publishEvent with 2 stalled streams: median %.1f us, p99 %.1f us, "
        "max %.1f us\n",
        micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back());

    auto client = clientOf(board.port);
    auto reply = client->Get("/api/state");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Both stalled streams end: behind by more than their backlog, or their
    // writes timed out; a fresh one starts again from the whole state.
    for (int i = 0; i < 100 && board.server->figures().streamsOpen > 0; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(board.server->figures().streamsOpen, 0U);
    // Which of the two ways a stream ends depends on the machine's speed and buffers, so the split
    // is printed and only the total is checked.
    std::printf(
        "[ figures  ] stalled streams ended behind their backlog: %zu of 2 (the rest by "
        "their write time-out)\n",
        board.server->figures().streamsDropped);
    RawHttp fresh(board.port);
    ASSERT_TRUE(fresh.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(fresh.readUntil("event: state", 5s));
}

TEST(BoardServer, WithFiftyConnectionsOpenThePageAndTheStateStillAnswer) {
    Started board = startBoard();
    board.server->publishState(threeSockets());
    // Keeps the sockets alive to the end of the test; a RawHttp destroyed inside the loop would
    // not count as an open connection.
    std::vector<std::unique_ptr<RawHttp>> open;
    for (int i = 0; i < 50; ++i) {
        open.push_back(std::make_unique<RawHttp>(board.port));
        ASSERT_TRUE(open.back()->connected());
        // A third idle, a third cut off, a third streams.
        if (i % 3 == 1) {
            // Without the blank line the request is incomplete, so the server has to go on waiting
            // for the rest.
            open.back()->send("GET /api/state HTTP/1.1\r\n");
        } else if (i % 3 == 2) {
            open.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        }
    }
    auto client = clientOf(board.port);
    for (const char* path : {"/", "/api/state", "/board.js"}) {
        const auto asked = std::chrono::steady_clock::now();
        auto reply = client->Get(path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 200) << path;
        std::printf(
            "[ figures  ] GET %s with 50 connections open: %.1f ms\n", path,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                .count());
    }
    // The streams are i = 2, 5, ... 47, which makes 16. All must have been accepted, so this also
    // needs the default maxStreams, which quickLimits() leaves alone, to be at least 16.
    EXPECT_EQ(board.server->figures().streamsOpen, 16U);
}

TEST(BoardServer, StreamsBeyondTheLimitAreRefusedUntilOneEnds) {
    BoardLimits limits = quickLimits();
    limits.maxStreams = 2;
    Started board = startBoard(limits);
    // On the heap so that the test can end this client half-way with reset(), while the second
    // stays connected to the end.
    auto first = std::make_unique<RawHttp>(board.port);
    RawHttp second(board.port);
    for (RawHttp* stream : {first.get(), &second}) {
        ASSERT_TRUE(stream->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(stream->readUntil("event: state", 5s));
    }
    auto client = clientOf(board.port);
    auto refused = client->Get("/events");
    ASSERT_TRUE(refused);
    // 503 with Retry-After tells the client that the refusal is for now only. The limit counts
    // streams, so the plain request after it must still be answered.
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "5");
    ASSERT_TRUE(client->Get("/api/state"));
    EXPECT_EQ(board.server->figures().streamsRefused, 1U);

    first.reset();  // its stream ends at the next heartbeat or event
    // The server notices a client that has gone when it writes to it, so an event is published to
    // bring that about without waiting for a heartbeat.
    board.server->publishEvent(Json{{"event", "probe"}});
    // Waits up to 2 s for the place to be given back. Opening the third stream sooner could meet
    // the limit and be refused.
    for (int i = 0; i < 100 && board.server->figures().streamsOpen > 1; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    RawHttp third(board.port);
    ASSERT_TRUE(third.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(third.readUntil("event: state", 5s));
}

// One byte per 100 ms stays well within the 1000 ms read timeout, so a timeout that starts anew at
// each read would not end this request. The bound has to come from stopGrace.
TEST(BoardServer, StopEndsEvenWhileAClientSendsItsRequestAByteAtATime) {
    Started board = startBoard();
    RawHttp slow(board.port);
    std::atomic<bool> dribbling{true};
    std::thread dribbler([&] {
        const std::string request = "GET /api/state HTTP/1.1\r\nX-Slow: " + std::string(5000, 's');
        for (size_t i = 0; dribbling && i < request.size(); ++i) {
            slow.send(request.substr(i, 1));
            std::this_thread::sleep_for(100ms);
        }
    });
    // Lets a few bytes arrive first, so that stop() finds the request already begun.
    std::this_thread::sleep_for(300ms);
    // The request would take the client 500 s; stop() waits its grace (2 s).
    auto stopping = std::async(std::launch::async, [&] { board.server->stop(); });
    // An EXPECT, so that the lines below run even on failure: a std::thread destroyed without
    // join() ends the whole program.
    EXPECT_EQ(stopping.wait_for(30s), std::future_status::ready) << "stop() waited for the client";
    dribbling = false;
    // Joined before the socket is closed, because the thread still sends on it until it has seen
    // the flag.
    dribbler.join();
    slow.close();
    board.server.reset();
    // The server's threads end with the client; give them their read timeout.
    std::this_thread::sleep_for(1500ms);
}

TEST(BoardServer, StartSaysWhyItCannotListen) {
    // Must outlive the second server's start(), since it is what holds the port.
    Started first = startBoard();
    BoardServer second("127.0.0.1", first.port);
    const std::string inUse = second.start();
    EXPECT_NE(inUse.find("the port " + std::to_string(first.port) + " of 127.0.0.1 is in use"),
              std::string::npos)
        << inUse;
    // A documentation address (RFC 5737): no machine has it, nothing is sent.
    BoardServer elsewhere("192.0.2.1", 8080);
    EXPECT_EQ(elsewhere.start(), "192.0.2.1 is not an address of this machine");
}

TEST(BoardAddress, ReadsWhatBoardTakesAndSaysWhatIsWrong) {
    // An empty problem marks a text that must parse. In the other rows the address and port are
    // only filler and are not compared.
    struct Case {
        const char* text;
        const char* address;
        int port;
        const char* problem;  // a part of it
    };
    // A port alone means loopback, so the network is reached only by writing an address. IPv6
    // needs its brackets, as in "::1:8080" the last colon could belong to the address. Names other
    // than localhost are refused, and the port must be a whole number: "80a" is not read as 80.
    const Case cases[] = {
        {"8080", "127.0.0.1", 8080, ""},
        {"127.0.0.1:8080", "127.0.0.1", 8080, ""},
        {"localhost:80", "127.0.0.1", 80, ""},
        {"0.0.0.0:8080", "0.0.0.0", 8080, ""},
        {"[::1]:8080", "::1", 8080, ""},
        {"[fe80::1]:9", "fe80::1", 9, ""},
        {"::1:8080", "", 0, "brackets"},
        {":8080", "", 0, "before the colon"},
        {"board.example:8080", "", 0, "not an IP address"},
        {"256.1.1.1:80", "", 0, "not an IP address"},
        {"127.0.0.1", "", 0, "ADDRESS:PORT"},
        {"127.0.0.1:0", "", 0, "1 to 65535"},
        {"127.0.0.1:65536", "", 0, "1 to 65535"},
        {"127.0.0.1:80a", "", 0, "1 to 65535"},
        {"[::1]8080", "", 0, "port after it"},
        {"", "", 0, "ADDRESS:PORT"},
    };
    for (const Case& c : cases) {
        std::string problem;
        const units::BoardAddress board = units::parseBoardAddress(c.text, problem);
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "") << c.text;
            EXPECT_EQ(board.address, c.address) << c.text;
            EXPECT_EQ(board.port, c.port) << c.text;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << ": " << problem;
        }
    }
    for (const char* loopback : {"127.0.0.1", "127.3.4.5", "::1", "[::1]", "localhost"}) {
        EXPECT_TRUE(units::isLoopbackAddress(loopback)) << loopback;
    }
    for (const char* network : {"0.0.0.0", "192.168.1.10", "::", "fe80::1", "128.0.0.1"}) {
        EXPECT_FALSE(units::isLoopbackAddress(network)) << network;
    }
    EXPECT_EQ(units::boardVisibleWarning("0.0.0.0", 8080),
              "WARNING: the board is visible on the network at http://0.0.0.0:8080/ (--board); it "
              "is read-only.");
    // The brackets are put back for IPv6, so that the address can be copied into a browser and the
    // port still told apart.
    EXPECT_EQ(units::boardVisibleWarning("fe80::1", 80),
              "WARNING: the board is visible on the network at http://[fe80::1]:80/ (--board); it "
              "is read-only.");
}
