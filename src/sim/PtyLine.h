// SPDX-License-Identifier: Apache-2.0
#pragma once
// The unit's end of a pseudo-terminal pair: the tool opens the slave device as
// its serial port, the simulated unit reads and writes the master. A
// pseudo-terminal moves bytes at once, whatever rate is set; the rate the tool
// set on its side is read back so the unit can judge it.

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaril::sim {

class PtyLine {
  public:
    PtyLine() = default;
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;
    ~PtyLine();

    // Opens the pair, raw, with the slave held open by this side too: without
    // that, the master reads EIO whenever the tool closes the port between
    // probes. False with `error` set when the system refuses.
    bool open(std::string& error);

    // Drops the line: the tool's side sees a hang-up.
    void close();

    bool isOpen() const { return master_ >= 0; }
    const std::string& slavePath() const { return slavePath_; }

    // The settings the tool's side of the line is set to: rate, character
    // size, parity, flow control. False when they cannot be read.
    bool lineSettings(termios& settings) const;

    // The rate the tool's side of the line is set to, in baud; 0 when it
    // cannot be read or is no rate this side knows.
    uint32_t lineBaud() const;

    // Waits up to `timeoutMs` for bytes from the tool (and, with
    // `wantWrite`, for room to send). False when interrupted by a signal.
    bool wait(int timeoutMs, bool wantWrite) const;

    // What the tool sent so far, without blocking: the count, 0 when nothing
    // is waiting, -1 when the line is broken.
    ssize_t read(uint8_t* buffer, size_t capacity);

    // Sends as much as the line takes now, without blocking: the count, or -1
    // when the line is broken.
    ssize_t write(const uint8_t* data, size_t length);

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace tessaril::sim
