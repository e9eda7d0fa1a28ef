// SPDX-License-Identifier: Apache-2.0
#pragma once
// How a several-unit run and a station show themselves: their children's
// events as JSON lines, or one line each in a log, or on a terminal a board,
// one line per unit or socket, redrawn in place.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "units/RecordsForwarder.h"
#include "units/UnitRecords.h"

namespace units {

class Board {
  public:
    // A board is drawn on a `terminal` that can move its cursor; else (TERM=dumb,
    // a pipe, a file) every event is a line. A `dryRun` (--identify) sends
    // nothing, and its lines say so.
    Board(bool json, bool terminal, uint64_t startMs, bool dryRun = false);

    bool drawn() const { return terminal_; }
    // Seconds since the run started, as its events count them.
    double seconds() const;

    // A child's event under the name `label`: on standard output with
    // --json, else a log's line (a terminal shows the board instead). A
    // `probing` child only looks for its unit, and is told so.
    void event(const std::string& label, const Json& event, bool probing = false) const;
    // What the run itself saw about `label`, as a log's line.
    void note(const std::string& label, const std::string& text) const;
    // A message for the operator, once: as a line, or on a terminal above the
    // board, which is drawn again below it.
    void message(const std::string& text);
    // The board's first line from now on (who runs the units and what for);
    // without a board, a line of its own, once. Nothing when `text` is empty
    // or with --json, whose records carry it.
    void header(const std::string& text);

    // True when the board is to be drawn again at `now`: always when `force`,
    // else no sooner than `everyMs` after the last time.
    bool due(uint64_t now, uint64_t everyMs, bool force) const;
    // Draws `lines` over the ones drawn last, at `now`, each cut to the
    // terminal's width as it is now: a line that wrapped would take two rows,
    // and the next redraw would miss its place. A resized window is drawn
    // anew from its top, for its old lines may have been wrapped again.
    void draw(const std::vector<std::string>& lines, uint64_t now);

    // The records' backlog (--records), told when it has changed, at most
    // once a second: a records event with --json, else a log line (a
    // terminal shows it on the board, recordsInWords). True when told. The
    // `last`, at the run's end, is always told.
    bool records(const RecordsStatus& status, uint64_t now, bool last = false);

  private:
    RecordsStatus recordsTold_;
    uint64_t recordsToldMs_ = 0;
    bool recordsToldOnce_ = false;
    bool json_;
    bool terminal_;
    bool dryRun_;
    uint64_t startMs_;
    std::string header_;
    size_t drawnLines_ = 0;
    int drawnColumns_ = 0;
    uint64_t lastDrawMs_ = 0;
};

// The backlog in words, for the board and the lines: "records: none waiting,
// 12 forwarded", "records: 3 waiting since 2026-12-14T15:04:05+01:00; the
// database: why" (the URL is in the events and the run's last words).
std::string recordsInWords(const RecordsStatus& status);

// How long a run's end waits for its records to reach the database: long
// enough for a batch on a sound network, short enough that no operator waits
// on a database that is down.
constexpr uint64_t kRecordsEndWaitMs = 5000;

// A run's end with --records: waits at most kRecordsEndWaitMs for the journal
// of `logDir` to be forwarded, stops the forwarding, and says what still waits
// (it goes with the next run). The run's outcome is not touched.
void tellRecordsAtEnd(RecordsForwarder& forwarder, const std::string& logDir, Board& board);

// `line` cut to at most `columns` characters (UTF-8 sequences kept whole).
std::string fitToColumns(const std::string& line, size_t columns);

// Who runs the units and what for, as a board's header: "Station line-3,
// operator Ana, work order WO-1234, lot L7", each text made printable; the
// station left out when `station` is empty. "" when none of the other three
// is given: the board then looks as it always has.
std::string whoAndWhatFor(const std::string& station, const std::string& operatorName,
                          const std::string& workOrder, const std::string& lot);

// A station's socket on its board: its name, its adapter, its state in words
// and how long it has been in it.
std::string socketLine(const std::string& label, const tessaril::PortIdentity& adapter,
                       const std::string& state, uint64_t forMs);

// A station's tallies: "Updated 3, failed 1, skipped 0; 2.5 units per hour".
std::string totalsLine(int updated, int failed, int skipped, uint64_t runMs);

// What a socket's unit is doing, in words: "updating logic 40 %".
std::string updatingWords(const UnitRecord& unit);

}  // namespace units
