// SPDX-License-Identifier: Apache-2.0
#pragma once
// Processes: this program and its machine, and the children it starts
// (several units updated at once, one child each).

#include <cstdint>
#include <string>
#include <vector>

namespace tessaril {

using ProcessHandle = intptr_t;
constexpr ProcessHandle kNoProcess = -1;

class ProcessesFacet {
  public:
    virtual ~ProcessesFacet() = default;

    // Starts `argv` (argv[0] is the program's path; no shell, no PATH search
    // needed beyond what argv[0] says). Its standard input is empty (the null
    // device), its standard output a pipe read with readProcessOutput, its
    // standard error the file `errorPath`, created or emptied (the null device
    // when empty). It runs in a process group of its own, so a Ctrl-C at the
    // console reaches this process only, which passes it on with
    // interruptProcess. kNoProcess when it cannot be started.
    virtual ProcessHandle startProcess(const std::vector<std::string>& argv,
                                       const std::string& errorPath) = 0;
    // Appends to `output` what the child has written since the last call,
    // without waiting. False once its output has ended (closed, or the child
    // gone) and all of it has been read.
    virtual bool readProcessOutput(ProcessHandle process, std::string& output) = 0;
    // True when the child has ended, without waiting; its exit status in
    // `status` (128 + the signal's number when a signal ended it).
    virtual bool processEnded(ProcessHandle process, int& status) = 0;
    // Passes one operator's interruption on: SIGINT on POSIX, a release of the
    // stop semaphore the child inherited on Windows.
    virtual void interruptProcess(ProcessHandle process) = 0;
    // Passes a supervisor's stop on: SIGTERM on POSIX (the child stops at once,
    // mid-transfer too); on Windows two releases, which count as a stop there.
    virtual void terminateProcess(ProcessHandle process) = 0;
    // Ends it at once (SIGKILL; TerminateProcess).
    virtual void killProcess(ProcessHandle process) = 0;
    // Frees what is kept of a child that has ended or was killed (reaps it).
    // One still running is killed first.
    virtual void releaseProcess(ProcessHandle process) = 0;
    // The path of this program, to start children of it.
    virtual std::string ownProgramPath() = 0;
    // This process's id, for a child to know its parent by.
    virtual long ownProcessId() = 0;
    // A child of `parent`: it stops as a supervisor's stop would stop it when
    // that parent ends, even killed outright (Linux: the parent-death signal,
    // set here and checked against a parent already gone). Elsewhere the
    // parent sees to it (Windows: a job object that ends with the parent).
    virtual void stopWithParent(long parent) = 0;
    // The name this machine goes by on its network ("line3-pc"); empty when
    // the system tells none.
    virtual std::string hostName() = 0;
};

}  // namespace tessaril
