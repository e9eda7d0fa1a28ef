// SPDX-License-Identifier: Apache-2.0
#pragma once
// A machine for the fuzz targets: one serial port wired to a unit that says
// whatever it is scripted to say, when it is scripted to say it, on a virtual
// clock that reads and sleeps advance; a console that swallows the tool's text
// and has no operator behind it. Unlike the simulated unit, the scripted one
// follows no protocol: it answers each exchange with the next scripted reply,
// so the fuzz input decides every byte the tool reads and its timing. What it
// does not script (files, child processes, the operator's keys) the inert
// machine answers: the runs fuzzed keep no records and start no children.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/InertPlatform.h"

namespace tessaril::fuzz {

// Part of a reply: its bytes, and how long after the previous part (for the
// first part: after the tool's last write) they reach the line.
struct ReplyPiece {
    uint64_t delayMs = 0;
    std::string bytes;
};
using ScriptedReply = std::vector<ReplyPiece>;

class ScriptedPlatform final : public InertPlatform {
  public:
    // The unit on COM `comNumber`. The tool's first read after it has written
    // (a command, or the last block of an image) sets off the next reply. Once
    // the replies are used up the line stays silent, or, with `dropWhenDone`,
    // goes away as an unplugged adapter does.
    void attachUnit(int comNumber, std::vector<ScriptedReply> replies, bool dropWhenDone);
    // The tool's console text goes to standard error instead of nowhere: for
    // reading what a run did with one input.
    void echoConsole(bool echo) { echoConsole_ = echo; }
    // The operator presses Ctrl-C at `atMs` on the virtual clock.
    void interruptAt(uint64_t atMs);

    bool portOpen() const { return open_; }
    // How many scripted replies the tool has set off.
    int repliesGiven() const { return repliesGiven_; }
    // For each exchange (the tool's writes, then its reads up to the next
    // write), the unit's reply as the tool's console protocol collects one:
    // each read taken up to its first NUL, until a read that brings nothing.
    const std::vector<std::string>& collectedReplies() const { return collectedReplies_; }

    PortHandle openPort(int comNumber) override;
    bool setupQueues(PortHandle port, uint32_t rxSize, uint32_t txSize) override;
    bool applyTimeouts(PortHandle port, const ComPortTimeouts& timeouts) override;
    bool applyLineSettings(PortHandle port, const ComPortDcb& settings) override;
    bool purge(PortHandle port) override;
    bool raiseDtr(PortHandle port) override;
    bool read(PortHandle port, void* buffer, uint32_t count, uint32_t* bytesRead) override;
    bool write(PortHandle port, const void* buffer, uint32_t count,
               uint32_t* bytesWritten) override;
    bool drainOutput(PortHandle port, uint32_t timeoutMs) override;
    bool closePort(PortHandle port) override;
    PortError lastPortError() const override { return lastError_; }
    std::vector<PortStatus> listPorts() override;
    int portNumberForDevice(const std::string& device) override;
    std::string portDevice(int comNumber) override;
    void writeConsole(const char* text, size_t length) override;
    void writeConsoleError(const char* text, size_t length) override;
    void sleepMs(uint32_t milliseconds) override;
    uint64_t nowMs() override { return nowMs_; }
    std::string hostName() override { return "fuzz"; }
    long ownProcessId() override { return 1; }

  private:
    struct Arrival {
        uint64_t atMs;
        std::string bytes;
    };

    // False (with the reason recorded) when `port` is not the open line, or
    // the line has gone.
    bool usable(PortHandle port);
    bool fail(PortError error);
    void startNextReply();
    // Hands over what comes by the read's deadline; false when the operator
    // stopped the run meanwhile.
    bool receive(uint8_t* bytes, uint32_t count, uint32_t& bytesRead);
    // Moves the clock to `targetMs`, or to the first interruption before it;
    // true when the operator stopped the run on the way.
    bool advanceTo(uint64_t targetMs);

    int comNumber_ = 0;  // 0: no port at all
    std::deque<ScriptedReply> replies_;
    bool dropWhenDone_ = false;
    bool dropped_ = false;
    bool open_ = false;
    bool wroteSinceReply_ = false;
    int repliesGiven_ = 0;
    std::vector<std::string> collectedReplies_;
    bool replyCollected_ = false;  // the exchange has had a read that brought nothing
    uint64_t lastWriteMs_ = 0;
    std::deque<Arrival> arrivals_;
    std::deque<uint64_t> interruptions_;
    ComPortTimeouts timeouts_{};
    uint64_t nowMs_ = 0;
    bool echoConsole_ = false;
    PortError lastError_ = PortError::None;
};

}  // namespace tessaril::fuzz
