// SPDX-License-Identifier: Apache-2.0
#pragma once
// Forwarding the attempt journal (DIR/attempts.jsonl) to the records database:
// the journal's lines go in order, the database is written first and the mark
// (DIR/attempts.forwarded, how far the journal has gone) after it, so a crash
// between the two sends those lines again, which the database stores once.
// One step is a plain function on the platform's file calls: the station's
// thread calls it in real runs, the in-process tests call it directly.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "units/UnitRecords.h"

namespace units {

// How far the journal has been forwarded: its first `bytes`, the last of
// which ended the line of `lastLength` bytes (its newline left out) whose
// attempt id is `lastId`. A journal whose line there is another one is not the
// journal the mark was made for.
struct JournalMark {
    uint64_t bytes = 0;
    uint64_t lastLength = 0;
    std::string lastId;
};

std::string journalPath(const std::string& dir);
std::string markPath(const std::string& dir);
// The mark of DIR; at the journal's start when there is none or it cannot be read.
JournalMark readMark(const std::string& dir);
// Writes the mark through a temporary file, synced, put in its place in one step.
bool writeMark(const std::string& dir, const JournalMark& mark);

// The attempt id of a journal line: the record's own `attempt_id` when it is
// one, else a name-based one (version 8) from the SHA-256 of the line's bytes,
// so the same line is the same attempt however often it is sent.
std::string attemptIdOf(const std::string& line, const Json& record);
// The same, given the record's own `attempt_id` text ("" when it has none):
// what the yield report counts a journal's record by, so that a record of an
// earlier version is one record in the journal and in the database alike.
std::string journalAttemptId(std::string_view line, const std::string& ownId);
// `value` with every NUL of its texts (keys too) replaced by U+FFFD:
// PostgreSQL's text and jsonb hold no NUL.
Json withoutNul(const Json& value);
// The row of the attempts table for a journal line that is a record: each
// typed column from the record's field when it has that column's type (else
// null), `record` the record without NUL, `line` the line exactly.
Json databaseRow(const std::string& line, const Json& record);

// The records database, behind the one interface forwarding needs.
class RecordsDatabase {
  public:
    virtual ~RecordsDatabase() = default;
    // Stores `rows` (databaseRow's) in one transaction, an attempt id already
    // there left as it is. True when done; a row the database refuses as data
    // (a time that is none) is passed over, its index in `refused`. False with
    // the database's words in `error` when nothing was stored.
    virtual bool store(const std::vector<Json>& rows, std::vector<size_t>& refused,
                       std::string& error) = 0;
};

// What forwarding keeps between its steps.
struct ForwardingState {
    // The ends (offsets after the newline) of the journal's whole lines past
    // the mark, as far as the journal has been read (`scannedTo`).
    std::deque<uint64_t> lineEnds;
    uint64_t scannedTo = 0;
    // How far past scannedTo the journal has been looked through for the end
    // of a line not ended there (0: not at all).
    uint64_t lookedTo = 0;
    uint64_t forwarded = 0;   // lines this process has had stored
    uint64_t notRecords = 0;  // lines passed over: not a JSON object
    uint64_t refused = 0;     // records the database refused as data
    std::string error;        // the database's last words, "" once it answers
    std::string since;        // the oldest waiting record's time
    std::string unfitMark;    // the mark found not to fit the journal, said so
};

// What a step did.
struct StepResult {
    size_t sent = 0;      // lines forwarded by this step
    bool failed = false;  // the database did not take them (state.error says why)
    bool more = false;    // lines still wait after this step
    // Lines for the operator, each said once: lines passed over, a journal
    // replaced.
    std::vector<std::string> warnings;
};

// Lines of a batch: at most this many, and this many bytes (one line at least).
constexpr size_t kBatchLines = 2000;
constexpr size_t kBatchBytes = size_t{8} << 20;

// One step: the lines past the mark, at most one batch, stored and the mark
// moved past them. The mark is read anew each time: another process
// forwarding the same folder may have moved it, and it never moves back.
StepResult forwardStep(const std::string& dir, RecordsDatabase& database, ForwardingState& state,
                       size_t batchLines = kBatchLines);

// How many whole lines of DIR's journal lie past its mark, read from the
// files alone: what waits when the forwarding could not tell (its step still
// inside the database's client).
uint64_t linesPastMark(const std::string& dir);

// How many lines wait in state (after a step).
inline uint64_t waitingLines(const ForwardingState& state) {
    return state.lineEnds.size();
}

}  // namespace units
