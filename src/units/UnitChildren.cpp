// SPDX-License-Identifier: Apache-2.0
// The children of a several-unit run and of a station, as both start, hear,
// check and stop them.

#include "units/UnitChildren.h"
#include "report/EventNames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace units {

namespace {

using tessaril::platform;

// "2026-12-14T15-04-05": the local time a run started, as a folder name.
std::string startTimeName() {
    // The hyphens in the time stand where colons would be usual, as Windows allows no colon in a
    // file name. The result is 19 characters, well within the buffer.
    const std::tm local = platform().localTime(std::time(nullptr));
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%S", &local);
    return name;
}

}  // namespace

std::vector<std::string> childArguments(const ChildRun& run) {
    const PortRunOptions& options = run.options;
    // A probe of port COM3 by process 4242 comes out as the program's path, then --port COM3
    // --json --parent 4242 --probe-only.
    std::vector<std::string> argv = {platform().ownProgramPath(), "--port", run.port};
    const auto flag = [&argv](bool on, const char* name) {
        if (on) {
            argv.emplace_back(name);
        }
    };
    // The name and its text go in as two elements, so a path with spaces stays one argument. For
    // the numeric options below, 0 means "not given": the option is left out and the child keeps
    // its own default.
    const auto value = [&argv](bool given, const char* name, const std::string& text) {
        if (given) {
            argv.insert(argv.end(), {name, text});
        }
    };
    flag(options.json, "--json");
    value(options.parentProcess != 0, "--parent", std::to_string(options.parentProcess));
    flag(options.probeOnly, "--probe-only");
    flag(options.identifyOnly, "--identify");
    value(options.baudRate != 0, "--baud", std::to_string(options.baudRate));
    value(options.probeEveryMs != 0, "--probe-every", std::to_string(options.probeEveryMs));
    flag(options.fast, "--fast");
    value(options.retries != 0, "--retries", std::to_string(options.retries));
    flag(options.skipCurrent, "--skip-current");
    value(!run.trace.empty(), "--trace", run.trace);
    return argv;
}

ChildRun probeRun(const std::string& port) {
    ChildRun run;
    run.port = port;
    // takeLines drops every line that is not a JSON object, so the child has to speak JSON to be
    // heard.
    run.options.json = true;
    // A child ends with its parent, even one killed outright.
    run.options.parentProcess = platform().ownProcessId();
    run.options.probeOnly = true;
    return run;
}

ChildRun updateRun(const UnitRecord& unit, const UnitsRunOptions& options,
                   const std::string& folder) {
    // Starting from a probe keeps the JSON output and the tie to this process; probeOnly must then
    // be cleared, or the child would look for the unit and never update it.
    ChildRun run = probeRun(unit.childPort);
    run.options.probeOnly = false;
    run.options.identifyOnly = options.unit.identifyOnly;
    run.options.baudRate = unit.baudRate;
    run.options.fast = options.unit.fast;
    run.options.retries = options.unit.retries;
    run.options.skipCurrent = options.unit.skipCurrent;
    if (!folder.empty()) {
        run.trace = folder + "/" + traceName(unit.label);
    }
    return run;
}

// Each run writes into a folder of its own under DIR, named by its start time,
// so nothing of an earlier run is overwritten.
std::string makeRunFolder(const std::string& logDir, std::string& problem) {
    std::string failure;
    if (!platform().makeFolders(logDir, failure)) {
        problem = "the log folder " + logDir + " cannot be made" +
                  (!failure.empty() ? ": " + failure : std::string(": it is not a folder"));
        return "";
    }
    const std::string base = startTimeName();
    // Making the folder is itself the test of whether the name is free, so of two runs started in
    // the same second one gets the bare time and the other moves on to "-2". The last name tried
    // ends in "-1000".
    for (int n = 1; n <= 1000; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        std::string folder = tessaril::pathInFolder(logDir, name);
        switch (platform().makeFolder(folder, failure)) {
            case tessaril::FolderMade::Made:
                platform().pointLinkAt(logDir, "latest", name);
                return folder;
            case tessaril::FolderMade::Failed:
                problem = "the log folder " + logDir + " takes no new folder: ";
                problem += failure;
                return "";
            case tessaril::FolderMade::AlreadyThere:
                // Leaves only the switch; the loop goes on to the next suffix.
                break;
        }
    }
    problem = "the log folder " + logDir + " has no free name for this run's folder";
    return "";
}

// Only the first call that sees two interruptions sets the moment and the grace, so calling this
// again and again does not push the deadline back. Insisting at 10000 ms makes over() true from
// 40001 ms, or from 15001 ms when a termination was requested by then.
void StopGrace::look(int interruptions, uint64_t now) {
    if (interruptions >= 2 && insistedAtMs_ == 0) {
        insistedAtMs_ = now;
        graceMs_ = tessaril::terminationRequested() ? kTerminationGraceMs : kStopGraceMs;
    }
}

// Built as a result event, so that completeRecord can hand it to takeEvent as it would be taken
// from a child.
Json missingResult(int status, const std::string& message, FailureKind cause) {
    return Json{{report::kFieldEvent, report::kEventResult},
                {report::kFieldStatus, status},
                {report::kFieldMessage, message},
                {report::kFieldCause, failureKindName(cause)}};
}

Json notStartedResult(const std::string& consoleLog) {
    // The console log is made before the child exists; when it cannot be
    // (a read-only or full folder), that is the cause the operator can mend.
    if (!consoleLog.empty()) {
        // Cleared first so that an error left by some earlier call is not reported as the log's,
        // and read right after the attempt, before another call can change it.
        errno = 0;
        std::FILE* log = platform().openForWriting(consoleLog);
        const int error = errno;
        if (log == nullptr) {
            return missingResult(
                EXIT_STATUS_UPDATE_FAILED,
                "its console log " + consoleLog + " cannot be written" +
                    (error != 0 ? std::string(": ") + std::strerror(error) : std::string()),
                FailureKind::Other);
        }
        std::fclose(log);
    }
    return missingResult(EXIT_STATUS_UPDATE_FAILED, "the unit's process could not be started",
                         FailureKind::Other);
}

// started_ tells that a start was tried, running() whether it worked. The silence is counted from
// here, so a child that never speaks is caught too. pending_, outputOpen_ and terminated_ are not
// reset: another child needs a fresh object.
bool UnitChild::start(const ChildRun& run, const std::string& consoleLog, int interruptionsSeen) {
    started_ = true;
    startedAtMs_ = platform().nowMs();
    lastWordAtMs_ = startedAtMs_;
    interruptionsPassed_ = interruptionsSeen;
    process_ = platform().startProcess(childArguments(run), consoleLog);
    return running();
}

double UnitChild::seconds() const {
    const uint64_t now = platform().nowMs();
    // The comparison keeps the unsigned difference from wrapping round if the clock has not moved
    // forward.
    return started_ && now > startedAtMs_ ? static_cast<double>(now - startedAtMs_) / 1000.0 : 0.0;
}

// Sends at most one interruption a call, so it must be called repeatedly while the child runs.
// Once termination is requested, interruptions still waiting are no longer sent.
void UnitChild::passStops(int interruptions) {
    if (tessaril::terminationRequested()) {
        if (!terminated_) {
            platform().terminateProcess(process_);
            terminated_ = true;
        }
        return;
    }
    // Two Ctrl-C's sent back to back may reach the child as one (a signal
    // still pending takes no second): each goes at least this long after the last.
    constexpr uint64_t kInterruptionGapMs = 100;
    const uint64_t now = platform().nowMs();
    // A zero lastInterruptionMs_ means none was sent yet, so the first goes at once. With two due
    // at 1000 ms, one goes then, a call at 1050 ms sends nothing, and one at 1100 ms sends the
    // second.
    if (interruptionsPassed_ < interruptions &&
        (lastInterruptionMs_ == 0 || now - lastInterruptionMs_ >= kInterruptionGapMs)) {
        platform().interruptProcess(process_);
        ++interruptionsPassed_;
        lastInterruptionMs_ = now;
    }
}

void UnitChild::takeLines(const std::function<void(Json&)>& take) {
    std::string output;
    outputOpen_ = platform().readProcessOutput(process_, output);
    if (output.empty()) {
        return;
    }
    // Any output counts as a sign of life, even half a line or text that is not JSON.
    lastWordAtMs_ = platform().nowMs();
    pending_ += output;
    // A read may end in the middle of a line; the rest stays in pending_ until a later read brings
    // its newline.
    for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        // With exceptions turned off, a line that does not parse gives a discarded value, which is
        // no object and so is passed over.
        Json event = Json::parse(pending_.substr(0, end), nullptr, false);
        pending_.erase(0, end + 1);
        if (event.is_object()) {
            take(event);
        }
    }
}

std::optional<UnitChild::End> UnitChild::checkEnd(uint64_t silentMs, bool graceOver) {
    const uint64_t now = platform().nowMs();
    int status = 0;
    // The end counts only once takeLines has found the output closed, so a result still waiting to
    // be read is not mistaken for a missing one. This test comes first: a child that ended by
    // itself is reported so even when the grace is over.
    if (!outputOpen_ && platform().processEnded(process_, status)) {
        release(false);
        return End{missingResult(status,
                                 "the unit's process ended without a result (exit status " +
                                     std::to_string(status) + ")",
                                 FailureKind::Other),
                   true, status};
    }
    if (graceOver) {
        release(true);
        return End{missingResult(EXIT_STATUS_INTERRUPTED,
                                 "stopped by the operator: the unit's process did not end by "
                                 "itself and was stopped",
                                 FailureKind::Interrupted),
                   false, 0};
    }
    // Strictly more than silentMs must have passed; with 300000 the message says 300 s.
    if (now - lastWordAtMs_ > silentMs) {
        release(true);
        return End{missingResult(EXIT_STATUS_UPDATE_FAILED,
                                 "the unit's process said nothing for " +
                                     std::to_string(silentMs / 1000) + " s and was stopped",
                                 FailureKind::NoAnswer),
                   false, 0};
    }
    return std::nullopt;
}

void UnitChild::stop() {
    release(true);
}

void UnitChild::terminate() {
    // The process is not released here: the child still counts as running until checkEnd sees it
    // end.
    platform().terminateProcess(process_);
}

// The kill needs the handle, so it comes before the release; clearing process_ afterwards is what
// makes running() false.
void UnitChild::release(bool kill) {
    if (kill) {
        platform().killProcess(process_);
    }
    platform().releaseProcess(process_);
    process_ = tessaril::kNoProcess;
}

void completeRecord(UnitRecord& unit, const UnitChild& child, const Json& result,
                    const std::function<void(const Json&)>& tell) {
    // A result the child gave itself is kept, and `result` is then ignored. Otherwise a copy gets
    // the seconds, which run until this call, so it belongs right after the child's end.
    if (!unit.hasResult) {
        Json ended = result;
        ended[report::kFieldSeconds] = child.seconds();
        takeEvent(unit, ended);
        tell(ended);
    }
    unit.ended = true;
}

}  // namespace units
