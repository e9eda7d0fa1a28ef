// SPDX-License-Identifier: Apache-2.0
#pragma once
// The children of a several-unit run and of a station: what a child is asked
// to do (its run record and the command line that carries it), how it is
// started, listened to, checked and stopped, and the record of a child that
// ended without a result of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "units/UnitRecords.h"
#include "units/Units.h"

namespace units {

// One run of this program on one port, as a child is given it: the record
// that childArguments writes out and the command line reads back.
struct ChildRun {
    std::string port;        // after --port: the name the child finds its port by
    PortRunOptions options;  // how its run goes
    std::string trace;       // --trace FILE; empty: none
};

// The child's command line, this program's path first: every option of `run`
// that differs from a run's default, in one order.
std::vector<std::string> childArguments(const ChildRun& run);

// A child of this run that only looks for a unit on `port`: its events on
// standard output, and it ends with this process.
ChildRun probeRun(const std::string& port);
// The child that updates `unit` (or, `identifyOnly`, identifies it) as
// `options` asks; its trace in `folder`, the run's own folder, when there is one.
ChildRun updateRun(const UnitRecord& unit, const UnitsRunOptions& options,
                   const std::string& folder);

// Makes DIR/<local start time>/ (made unique with -2, -3, ...) and points
// DIR/latest at it; its path, or "" with the reason in `problem`.
std::string makeRunFolder(const std::string& logDir, std::string& problem);

// A child that says nothing for this long is hung: no step of an update is
// silent for more than the 60 s write limit (three times that under Wine), and
// the restart wait tells its progress every 15 s.
constexpr uint64_t kSilentChildMs = 300000;
// Once the operator has insisted (a second interruption, or a supervisor's
// SIGTERM), a child that has not ended this long after is stopped: one that
// cannot be reached (Windows without a console, Wine) must not hold the run.
constexpr uint64_t kStopGraceMs = 30000;
// A supervisor's stop is passed on as a stop; a child that has not ended this
// long after is killed.
constexpr uint64_t kTerminationGraceMs = 5000;

// When the run's stops leave its children no more time: from the moment the
// operator insisted, a grace that a supervisor's stop makes short.
class StopGrace {
  public:
    // Notes the moment the stops amount to insisting.
    void look(int interruptions, uint64_t now);
    bool over(uint64_t now) const { return insistedAtMs_ != 0 && now - insistedAtMs_ > graceMs_; }

  private:
    uint64_t insistedAtMs_ = 0;
    uint64_t graceMs_ = kStopGraceMs;
};

// A child's end without a result of its own (it crashed, was killed, or could
// not be started) is a failed unit, never a wait: the result that stands for it.
Json missingResult(int status, const std::string& message, FailureKind cause);
// The one for a child that could not be started, its console log to be
// `consoleLog` ("": none), which names the cause when it is that log.
Json notStartedResult(const std::string& consoleLog);

// One child process at work for a unit or a port: a probe or an update.
class UnitChild {
  public:
    // Starts the child `run` describes, its standard error to `consoleLog`
    // ("": none); `interruptionsSeen` are the operator's interruptions so far,
    // which it is not sent. False when it could not be started.
    bool start(const ChildRun& run, const std::string& consoleLog, int interruptionsSeen);
    bool running() const { return process_ != tessaril::kNoProcess; }
    bool started() const { return started_; }
    uint64_t startedAtMs() const { return startedAtMs_; }
    // Seconds from its start until now; 0 when it never started.
    double seconds() const;

    // Passes the run's stops on: a supervisor's stop as a stop, once; each of
    // the operator's `interruptions` (Ctrl-C's) once, spaced so that none is lost.
    void passStops(int interruptions);
    // Takes what it said: each whole line that is a JSON object goes to `take`.
    void takeLines(const std::function<void(Json&)>& take);
    // How a child came to an end.
    struct End {
        Json result;    // the result that stands for its own when it gave none
        bool byItself;  // it ended; else it was stopped (killed)
        int status;     // its exit status, when it ended by itself
    };
    // Whether it has ended, or must be stopped because the stop's grace is
    // over or it said nothing for `silentMs`; nullopt while it goes on. Either
    // way it is released.
    std::optional<End> checkEnd(uint64_t silentMs, bool graceOver);
    // Stops it outright, as a probe is (it sends nothing a unit keeps).
    void stop();
    // Asks it to stop, as a supervisor does: it closes its port and ends.
    void terminate();

  private:
    void release(bool kill);

    tessaril::ProcessHandle process_ = tessaril::kNoProcess;
    std::string pending_;  // output not yet a whole line
    bool started_ = false;
    uint64_t startedAtMs_ = 0;
    uint64_t lastWordAtMs_ = 0;
    bool outputOpen_ = true;  // its output may still bring lines
    int interruptionsPassed_ = 0;
    uint64_t lastInterruptionMs_ = 0;
    bool terminated_ = false;  // a supervisor's stop was passed on
};

// The unit's record once its child has ended: its own result, or `result`
// when it gave none (with the seconds its child took, told by `tell`).
void completeRecord(UnitRecord& unit, const UnitChild& child, const Json& result,
                    const std::function<void(const Json&)>& tell);

}  // namespace units
