// SPDX-License-Identifier: Apache-2.0
#pragma once
// A program a test runs as a child: its arguments, its input, where its
// output goes. Waits on it are bounded, and it never outlives the test.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tessaril::test {

class ChildProcess {
  public:
    // Starts `argv` (argv[0] is the program's path). The child reads
    // `stdinText` (a few keys: no more than a pipe holds) and then the end of
    // its input. Its standard output goes to
    // the file `stdoutPath`, or with none to a pipe read by readOutput. Its
    // environment is this process's with the `environment` entries
    // ("NAME=value") put over it. Standard error goes to the file
    // `stderrPath`, or with none is this process's. It starts
    // with SIGINT, SIGQUIT and SIGPIPE at their defaults, whatever this
    // process inherited.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stdinText = {},
                          const std::string& stdoutPath = {},
                          const std::vector<std::string>& environment = {},
                          const std::string& stderrPath = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Stops it if it still runs.
    ~ChildProcess();

    bool started() const { return pid_ > 0; }

    // What it wrote on the pipe: see readUpTo.
    std::string readOutput(size_t wanted, int timeoutMs);

    // Closes this end of its output pipe: from then on its writes there fail
    // (EPIPE, or SIGPIPE when it has not set that aside).
    void closeOutput();

    // Sends it signal `number` (SIGINT: an operator's Ctrl-C); false once it has ended.
    bool signal(int number);

    // Its exit status (128 + the signal when a signal ended it), or -1 when
    // it has not ended within `timeoutMs`: it runs on then.
    int wait(int timeoutMs);

    // Ends it the way an operator does, with SIGTERM: its exit status. When
    // it has not ended within `graceMs` it is killed, and the answer is -1.
    int stop(int graceMs);

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

}  // namespace tessaril::test
