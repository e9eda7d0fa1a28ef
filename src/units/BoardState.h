// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the station's board (--board) is given: the station's sockets and
// totals as the one JSON state docs/board.md shows, the day's first-pass
// yield per socket, and the journal's attempts for /api/attempts.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "units/AttemptRecords.h"
#include "units/RecordsForwarder.h"
#include "units/UnitRecords.h"
#include "units/Yield.h"

namespace units {

// One socket as the board shows it.
struct BoardSocket {
    std::string name;
    std::string adapterSerial;
    std::string adapterLocation;
    // waiting, probing, updating, done, failed, skipped, absent
    std::string state;
    std::string phase;  // while updating
    int percent = -1;   // while updating; -1: not known
    uint64_t elapsedMs = 0;
    std::string variant;  // "" while unknown
    std::string firmwareBefore;
    std::string firmwareAfter;
    std::string causeText;  // a failure's cause in words
    std::string yieldKey;   // its place in the day's yield (yieldKeyOf)
};

// The header: who, what for, the totals and the records' backlog.
struct BoardTotals {
    AttemptContext context;
    bool running = true;
    int updated = 0;
    int failed = 0;
    int skipped = 0;
    uint64_t runMs = 0;
    const RecordsStatus* records = nullptr;  // null without --records
};

// A socket's place in the day's yield: its adapter's location where it has
// one (a socket is where the fixture's cable plugs in), else its port.
std::string yieldKeyOf(const std::string& adapterLocation, const std::string& port);

// The station's own attempts of one day, counted per socket as the yield
// report counts them (first pass: updated with no retry; skips left out).
class DayYield {
  public:
    // Today's records of `station` in logDir's journal; a journal that
    // cannot be read counts none. `today` is "2027-01-02", the local day.
    void readJournal(const std::string& logDir, const std::string& station,
                     const std::string& today);
    // An attempt's record as it was appended. A record of a later day starts
    // that day's counts.
    void add(const Json& record);
    // The socket's counts today (zero when it has none).
    YieldCounts of(const std::string& key) const;

  private:
    void take(const YieldRow& row, const std::string& key, const std::string& day);
    std::string day_;
    std::map<std::string, YieldCounts> counts_;
};

// The whole state for BoardServer::publishState.
Json boardState(const BoardTotals& totals, const std::vector<BoardSocket>& sockets,
                const DayYield& yield);

// At most `limit` of logDir's journal's records whose time is at `since` or
// later ("" for any), newest first. Throws std::runtime_error with the
// system's words when the journal cannot be read; none when there is none.
// Reads through the platform's file calls only, so it runs on any thread.
Json journalAttempts(const std::string& logDir, const std::string& since, size_t limit);

}  // namespace units

namespace units {

// Where the station hands its board what it shows: a BoardServer, or a test's
// fake. Both calls only copy; neither may wait for a client.
class BoardFeed {
  public:
    virtual ~BoardFeed() = default;
    virtual void publishState(const Json& state) = 0;
    virtual void publishEvent(const Json& event) = 0;
};

}  // namespace units
