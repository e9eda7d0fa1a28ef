// SPDX-License-Identifier: Apache-2.0
#pragma once
// TessarilUnitSim, the simulated unit, run as a child of a test. Its first
// line of output is "PTY <slave path>", written once the line answers to every
// name it has; it then serves the line until it is stopped or the unit hangs up.

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace tessaril::test {

class SimProcess {
  public:
    // Starts the simulator this build made with `arguments`, its options.
    explicit SimProcess(const std::vector<std::string>& arguments);

    bool started() const { return process_.started(); }

    // The device the simulator serves, once it has said so within
    // `timeoutMs`; empty when it has not (it would not start, ended, or said
    // something else: said() has what it did say).
    std::string waitForPty(int timeoutMs);

    // What it wrote on its standard output so far.
    const std::string& said() const { return said_; }

    int wait(int timeoutMs) { return process_.wait(timeoutMs); }
    int stop(int graceMs) { return process_.stop(graceMs); }

  private:
    ChildProcess process_;
    std::string said_;
};

}  // namespace tessaril::test
