// SPDX-License-Identifier: Apache-2.0
#include "ScriptedPlatform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/ReadDeadline.h"

namespace tessaril::fuzz {

// Replaces any earlier script, but leaves the clock, the open state and the bytes already on their
// way as they are. The replies are moved into a deque because startNextReply uses them up from the
// front.
void ScriptedPlatform::attachUnit(int comNumber, std::vector<ScriptedReply> replies,
                                  bool dropWhenDone) {
    comNumber_ = comNumber;
    replies_.assign(std::make_move_iterator(replies.begin()),
                    std::make_move_iterator(replies.end()));
    dropWhenDone_ = dropWhenDone;
}

void ScriptedPlatform::interruptAt(uint64_t atMs) {
    // Keeps the times ascending whatever the order of the calls, since advanceTo looks only at the
    // front: 50 and then 20 are held as 20, 50. Equal times stay as separate presses.
    interruptions_.insert(std::upper_bound(interruptions_.begin(), interruptions_.end(), atMs),
                          atMs);
}

// The result is always false, so a caller can record the reason and return in one statement. Of
// the successful calls, only openPort resets the recorded error.
bool ScriptedPlatform::fail(PortError error) {
    lastError_ = error;
    return false;
}

// A closed or wrong handle is reported as Other even after the line has gone; Lost is kept for the
// handle that was open.
bool ScriptedPlatform::usable(PortHandle port) {
    if (!open_ || port != comNumber_) {
        return fail(PortError::Other);
    }
    if (dropped_) {
        return fail(PortError::Lost);
    }
    return true;
}

bool ScriptedPlatform::advanceTo(uint64_t targetMs) {
    while (!interruptions_.empty() && interruptions_.front() <= targetMs) {
        // An interruption whose time has already passed is delivered now, as the clock must never
        // run backwards. On a stop the clock stays at the interruption, short of the target, and
        // later ones remain queued.
        nowMs_ = std::max(nowMs_, interruptions_.front());
        interruptions_.pop_front();
        noteInterruption();
        if (stopRequested()) {
            return true;
        }
    }
    nowMs_ = std::max(nowMs_, targetMs);
    return false;
}

void ScriptedPlatform::startNextReply() {
    wroteSinceReply_ = false;
    if (replies_.empty()) {
        dropped_ = dropWhenDone_;
        return;
    }
    ++repliesGiven_;
    // Delays count from the last write, not from the read that sets the reply off. With a write at
    // 100 and delays 30, 0 and 20, the pieces arrive at 130, 130 and 150, even if the tool first
    // reads at 200. A piece without bytes only adds its delay to those after it.
    uint64_t atMs = lastWriteMs_;
    for (ReplyPiece& piece : replies_.front()) {
        atMs += piece.delayMs;
        if (!piece.bytes.empty()) {
            arrivals_.push_back({atMs, std::move(piece.bytes)});
        }
    }
    replies_.pop_front();
    // A quick reply may overtake what a slow earlier one still has on its way.
    std::stable_sort(arrivals_.begin(), arrivals_.end(),
                     [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
}

PortHandle ScriptedPlatform::openPort(int comNumber) {
    if (comNumber_ == 0 || comNumber != comNumber_ || dropped_) {
        fail(PortError::Missing);
        return kNoPort;
    }
    if (open_) {
        fail(PortError::Busy);
        return kNoPort;
    }
    open_ = true;
    lastError_ = PortError::None;
    return comNumber;
}

bool ScriptedPlatform::setupQueues(PortHandle port, uint32_t, uint32_t) {
    return usable(port);
}

bool ScriptedPlatform::applyTimeouts(PortHandle port, const ComPortTimeouts& timeouts) {
    if (!usable(port)) {
        return false;
    }
    timeouts_ = timeouts;
    return true;
}

bool ScriptedPlatform::applyLineSettings(PortHandle port, const ComPortDcb& settings) {
    if (!usable(port)) {
        return false;
    }
    return settings.BaudRate != 0 || fail(PortError::Other);
}

bool ScriptedPlatform::purge(PortHandle port) {
    if (!usable(port)) {
        return false;
    }
    // What has come is thrown away; what is still on its way comes later.
    while (!arrivals_.empty() && arrivals_.front().atMs <= nowMs_) {
        arrivals_.pop_front();
    }
    return true;
}

bool ScriptedPlatform::raiseDtr(PortHandle port) {
    return usable(port);
}

bool ScriptedPlatform::read(PortHandle port, void* buffer, uint32_t count, uint32_t* bytesRead) {
    *bytesRead = 0;
    // This comes before the usable() check so that, when the script runs out and the line drops,
    // this same read already fails with Lost. Each exchange gets its own entry, even one that no
    // reply answers.
    if (open_ && port == comNumber_ && wroteSinceReply_) {
        collectedReplies_.emplace_back();
        replyCollected_ = false;
        startNextReply();
    }
    bool received = usable(port);
    if (received && stopRequested()) {
        received = fail(PortError::Interrupted);
    }
    if (received) {
        received = receive(static_cast<uint8_t*>(buffer), count, *bytesRead);
    }
    if (!collectedReplies_.empty() && !replyCollected_) {
        // A failed read hands the tool nothing, as a silent one does.
        const uint32_t taken = received ? *bytesRead : 0;
        const auto* text = static_cast<const char*>(buffer);
        collectedReplies_.back().append(text, strnlen(text, taken));
        // A read that brings nothing closes the entry until the next write. One that starts with a
        // NUL adds no text but leaves it open, because bytes did come.
        replyCollected_ = taken == 0;
    }
    return received;
}

bool ScriptedPlatform::receive(uint8_t* bytes, uint32_t count, uint32_t& bytesRead) {
    const uint64_t startMs = nowMs_;
    uint64_t lastByteMs = kNoByteYet;
    while (true) {
        // Takes only what is due by now. A piece longer than the room left is split: with count
        // 10, a piece of 16 gives 10 and keeps 6 for the next read.
        while (bytesRead < count && !arrivals_.empty() && arrivals_.front().atMs <= nowMs_) {
            std::string& piece = arrivals_.front().bytes;
            const size_t taken = std::min<size_t>(piece.size(), count - bytesRead);
            // Line bytes, not a string: no terminator belongs after them.
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
            std::memcpy(bytes + bytesRead, piece.data(), taken);
            bytesRead += static_cast<uint32_t>(taken);
            lastByteMs = nowMs_;
            if (taken == piece.size()) {
                arrivals_.pop_front();
            } else {
                piece.erase(0, taken);
            }
        }
        if (bytesRead == count) {
            return true;
        }
        // Worked out again on each turn, because lastByteMs changes as bytes come in.
        const uint64_t deadline = readDeadlineMs(timeouts_, count, startMs, lastByteMs);
        const uint64_t next = arrivals_.empty() ? kNoDeadline : arrivals_.front().atMs;
        const uint64_t until = std::min(next, deadline);
        if (until == kNoDeadline) {
            return true;  // nothing will come and nothing bounds the wait
        }
        if (advanceTo(until)) {
            return fail(PortError::Interrupted);
        }
        // Time ran out before the next piece, which is a success with whatever has come, possibly
        // nothing. A piece due exactly at the deadline is still taken on the next turn.
        if (next > deadline) {
            return true;
        }
    }
}

bool ScriptedPlatform::write(PortHandle port, const void*, uint32_t count, uint32_t* bytesWritten) {
    *bytesWritten = 0;
    if (!usable(port)) {
        return false;
    }
    wroteSinceReply_ = true;
    // Several writes before a read form one exchange timed from the last: writes at 100 and 140
    // with a delay of 30 give an arrival at 170.
    lastWriteMs_ = nowMs_;
    *bytesWritten = count;
    return true;
}

bool ScriptedPlatform::drainOutput(PortHandle port, uint32_t) {
    return usable(port);
}

bool ScriptedPlatform::closePort(PortHandle port) {
    // Does not go through usable(), since a line that has gone must still be closable; otherwise
    // portOpen() would stay true.
    if (!open_ || port != comNumber_) {
        return fail(PortError::Other);
    }
    open_ = false;
    return true;
}

std::vector<PortStatus> ScriptedPlatform::listPorts() {
    std::vector<PortStatus> ports;
    if (comNumber_ != 0) {
        PortStatus status;
        status.number = comNumber_;
        status.device = "fuzz:COM" + std::to_string(comNumber_);
        status.state = open_ ? PortStatus::State::Busy : PortStatus::State::Free;
        ports.push_back(status);
    }
    return ports;
}

int ScriptedPlatform::portNumberForDevice(const std::string& device) {
    if (const int number = comNumberFromDigits(device); number != 0) {
        return number;
    }
    return comNumber_ != 0 && device == "fuzz:COM" + std::to_string(comNumber_) ? comNumber_ : 0;
}

std::string ScriptedPlatform::portDevice(int comNumber) {
    return comNumber == comNumber_ ? "fuzz:COM" + std::to_string(comNumber_) : std::string();
}

void ScriptedPlatform::writeConsole(const char* text, size_t length) {
    if (echoConsole_) {
        std::fwrite(text, 1, length, stderr);
    }
}

void ScriptedPlatform::writeConsoleError(const char* text, size_t length) {
    writeConsole(text, length);
}

void ScriptedPlatform::sleepMs(uint32_t milliseconds) {
    // Once a stop is requested, sleeps return without moving the clock. An interruption during a
    // sleep that stops the run cuts it short: 500 ms from 100 with a press at 250 ends at 250.
    if (!stopRequested()) {
        advanceTo(nowMs_ + milliseconds);
    }
}

}  // namespace tessaril::fuzz
