// SPDX-License-Identifier: Apache-2.0
#pragma once
// The station's board for browsers and programs, over HTTP (--board): the page,
// the whole state as JSON, the attempts from the journal and the events as a
// stream. Read-only: no request changes anything. The station only hands it
// values; serving them happens on the server's own threads, so a slow, stalled
// or hostile client never holds the station back. docs/board.md describes the
// paths and their JSON.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "units/UnitRecords.h"

namespace units {

// What --board names: an address and a port. A port alone listens on the
// loopback address; an IPv6 address goes in brackets ("[::1]:8080").
struct BoardAddress {
    std::string address;
    int port = 0;
};

// `text` ("127.0.0.1:8080", "8080", "[::1]:8080", "0.0.0.0:80") as an
// address, or the problem in words in `problem`.
BoardAddress parseBoardAddress(const std::string& text, std::string& problem);

// True for the addresses only this machine reaches: 127.0.0.0/8, ::1, localhost.
bool isLoopbackAddress(const std::string& address);

// The one warning a board on any other address gives.
std::string boardVisibleWarning(const std::string& address, int port);

struct BoardLimits {
    // Event streams open at once; the next is refused (503) until one ends.
    // Each holds one of the server's threads for as long as it lasts.
    size_t maxStreams = 32;
    // Threads for everything else: pages, the API, connections kept alive
    // between requests, slow clients. Beyond them a connection waits its turn.
    size_t otherConnections = 64;
    // Events a stream may fall behind by; a client further behind is dropped
    // (its browser reconnects and gets the whole state again).
    size_t streamBacklog = 1024;
    // A comment on every stream this often, so a dead connection is found.
    std::chrono::milliseconds heartbeat{10000};
    // How long a read or a write may wait for the client.
    std::chrono::milliseconds readTimeout{5000};
    std::chrono::milliseconds writeTimeout{5000};
    // How long an idle connection is kept for its next request.
    std::chrono::seconds keepAlive{1};
    // How long stop() waits for the connections still open to end; a client
    // that still holds one after that is left to end on its own.
    std::chrono::milliseconds stopGrace{3000};
};

// What a test or a benchmark reads of the server.
struct BoardFigures {
    size_t streamsOpen = 0;
    size_t streamsServed = 0;
    // Streams ended because their client fell behind or stopped reading.
    size_t streamsDropped = 0;
    // Streams refused because maxStreams were open.
    size_t streamsRefused = 0;
    size_t eventsPublished = 0;
};

class BoardServer {
  public:
    // The attempts of /api/attempts: at most `limit` records whose `time` is
    // at `since` or after ("" for any), newest first, as a JSON array. Called
    // on the server's threads, never on the station's.
    using AttemptsSource = std::function<Json(const std::string& since, size_t limit)>;

    BoardServer(std::string address, int port, BoardLimits limits = {});
    ~BoardServer();
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    // Listens and serves until stop(): "" once listening, else why not in
    // words ("the port 8080 of 127.0.0.1 is in use", "... is not an address of
    // this machine").
    std::string start();
    // The port listened on (the one chosen when 0 was asked for).
    int port() const;
    // "http://127.0.0.1:8080/".
    std::string url() const;

    // The whole state, as /api/state returns it and every stream gets it;
    // streams get the newest state, not each one in between. Never waits for
    // a client.
    void publishState(const Json& state);
    // An event as --json writes it (with `port`), to every stream. Never
    // waits for a client.
    void publishEvent(const Json& event);
    // Where /api/attempts reads from; without one it answers [].
    void setAttemptsSource(AttemptsSource source);

    // Tells every stream the station has stopped, ends them and the server.
    // Waits at most BoardLimits::stopGrace for clients; a second call does
    // nothing.
    void stop();

    BoardFigures figures() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace units
