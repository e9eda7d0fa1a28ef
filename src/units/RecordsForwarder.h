// SPDX-License-Identifier: Apache-2.0
#pragma once
// The records forwarded in the background of a run with --records: a thread
// of its own, woken when a record has been appended, that never delays or
// changes an update. Its state is read by the board and the events.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace units {

// The backlog as shown: how many lines wait, since when (the oldest's time),
// how many went, and the database's last error in words ("" when it answers).
struct RecordsStatus {
    uint64_t waiting = 0;
    std::string since;
    uint64_t forwarded = 0;
    uint64_t refused = 0;  // records the database refused as data: the journal's only
    std::string error;
    std::string url;     // without its password
    bool known = false;  // false until the first step has looked
    bool operator==(const RecordsStatus& other) const {
        return waiting == other.waiting && since == other.since && forwarded == other.forwarded &&
               refused == other.refused && error == other.error;
    }
};

class RecordsForwarder {
  public:
    virtual ~RecordsForwarder() = default;
    // A record has been appended to the journal.
    virtual void wake() = 0;
    virtual RecordsStatus status() const = 0;
    // Lines for the operator the forwarding has to say (each once), taken.
    virtual std::vector<std::string> takeWarnings() = 0;
    // Waits at most `waitMs` for the journal to be forwarded, then stops the
    // thread: what still waits goes with the next run.
    virtual RecordsStatus finish(uint64_t waitMs) = 0;
};

// Starts forwarding DIR's journal to the database at `url`; nullptr when this
// build has no database client.
std::unique_ptr<RecordsForwarder> startRecordsForwarding(const std::string& url,
                                                         const std::string& dir);

}  // namespace units
