// SPDX-License-Identifier: Apache-2.0
// Several units updated at once. Each unit is updated by a child process of
// this program (a --port --json run), so that an update's state stays that of
// one unit and one unit's fault cannot touch another's. The parent starts the
// children, reads their events as they come, passes the operator's
// interruptions on, and ends with one summary.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "report/Console.h"
#include "report/JsonLines.h"
#include "report/Report.h"
#include "units/PortSelectors.h"
#include "units/UnitChildren.h"
#include "units/UnitRecords.h"

namespace {

using tessaril::platform;
using units::Json;
using units::UnitRecord;

// How often the parent looks at its children, and redraws a terminal.
constexpr uint32_t kPollMs = 50;
constexpr uint64_t kRedrawMs = 250;
using units::kSilentChildMs;
using units::kStopGraceMs;
using units::kTerminationGraceMs;

struct Child {
    UnitRecord* unit = nullptr;
    tessaril::ProcessHandle process = tessaril::kNoProcess;
    std::string pending;  // output not yet a whole line
    bool started = false;
    uint64_t startedAtMs = 0;
    uint64_t lastWordAtMs = 0;
    units::ChildStops stops;
    bool outputOpen = true;  // its output may still bring lines
    bool done = false;
};

// Where the run shows itself: JSON lines, a table redrawn on a terminal, or
// one line per event for a log.
class Display {
  public:
    Display(bool json, bool terminal, uint64_t startMs, bool probing = false)
        : json_(json), terminal_(terminal && !json), probing_(probing), startMs_(startMs) {}

    void event(const UnitRecord& unit, Json event) {
        if (json_) {
            const std::string name = event.contains("event") && event.at("event").is_string()
                                         ? event.at("event").get<std::string>()
                                         : std::string("?");
            report::writeJsonLine(name, secondsSince(startMs_), event, unit.label);
        } else if (!terminal_) {
            console_printf("[%s] %s\r\n", unit.label.c_str(),
                           units::describeEvent(event, probing_).c_str());
        }
    }

    // On a terminal, one line per unit, redrawn in place at most every
    // kRedrawMs (and always when `now`).
    void redraw(const std::vector<UnitRecord>& all, const std::vector<Child>& children, bool now) {
        if (!terminal_) {
            return;
        }
        const uint64_t at = platform().nowMs();
        if (!now && drawn_ > 0 && at - lastDrawMs_ < kRedrawMs) {
            return;
        }
        lastDrawMs_ = at;
        std::string text = drawn_ > 0 ? "\x1b[" + std::to_string(drawn_) + "A" : std::string();
        for (size_t i = 0; i < all.size(); ++i) {
            const uint64_t since =
                i < children.size() && children[i].started ? children[i].startedAtMs : at;
            text += "\r" + units::statusLine(all[i], secondsBetween(since, at)) + "\x1b[K\n";
        }
        drawn_ = all.size();
        console_printf("%s", text.c_str());
    }

    static double secondsBetween(uint64_t from, uint64_t to) {
        return static_cast<double>(to > from ? to - from : 0) / 1000.0;
    }
    double secondsSince(uint64_t from) const { return secondsBetween(from, platform().nowMs()); }

  private:
    bool json_;
    bool terminal_;
    bool probing_;
    uint64_t startMs_;
    size_t drawn_ = 0;
    uint64_t lastDrawMs_ = 0;
};

std::vector<std::string> childArguments(const UnitRecord& unit, const UnitsRunOptions& options,
                                        bool probeOnly) {
    // A child ends with its parent, even one killed outright.
    std::vector<std::string> argv = {platform().ownProgramPath(),
                                     "--port",
                                     unit.port,
                                     "--json",
                                     "--parent",
                                     std::to_string(platform().ownProcessId())};
    if (probeOnly) {
        argv.push_back("--probe-only");
        return argv;
    }
    if (options.identify) {
        argv.push_back("--identify");
    }
    if (unit.baudRate != 0) {
        argv.insert(argv.end(), {"--baud", std::to_string(unit.baudRate)});
    }
    if (options.fast) {
        argv.push_back("--fast");
    }
    if (options.retries != 0) {
        argv.insert(argv.end(), {"--retries", std::to_string(options.retries)});
    }
    if (options.skipCurrent) {
        argv.push_back("--skip-current");
    }
    if (!options.logDir.empty()) {
        argv.insert(argv.end(), {"--trace", options.logDir + "/" + units::traceName(unit.label)});
    }
    return argv;
}

// A child's end without a result of its own (it crashed, was killed, or could
// not be started) is a failed unit, never a wait.
Json missingResult(int status, const std::string& message, FailureKind cause) {
    return Json{{"event", "result"},
                {"status", status},
                {"message", message},
                {"cause", failureKindName(cause)}};
}

// A child's port event names the adapter the parent's listing found when the
// child itself does not know it: its line's record says which socket it sat in.
void withAdapter(const UnitRecord& unit, Json& event) {
    if (!event.contains("event") || event.at("event") != "port") {
        return;
    }
    const std::pair<const char*, const std::string*> fields[] = {
        {"adapter_serial", &unit.adapterSerial}, {"adapter_location", &unit.adapterLocation}};
    for (const auto& [name, known] : fields) {
        if (!event.contains(name) || !event.at(name).is_string() ||
            event.at(name).get<std::string>().empty()) {
            event[name] = *known;
        }
    }
}

// Runs a list of units, each by its own child, at most `jobs` at once: starts
// them, passes the operator's interruptions on, reads what they say, and ends
// each one once, whichever way it ends.
class ChildRunner {
  public:
    ChildRunner(std::vector<UnitRecord>& all, const UnitsRunOptions& options, bool probeOnly,
                Display& display)
        : all_(all),
          options_(options),
          probeOnly_(probeOnly),
          display_(display),
          children_(all.size()),
          jobs_(options.jobs > 0 && !probeOnly ? static_cast<size_t>(options.jobs) : all.size()) {
        for (size_t i = 0; i < all.size(); ++i) {
            children_[i].unit = &all[i];
        }
    }

    void run() {
        while (finished_ < all_.size()) {
            startQueued();
            const int interruptions = tessaril::interruptionCount();
            if (interruptions >= 2 && insistedAtMs_ == 0) {
                insistedAtMs_ = platform().nowMs();
                graceMs_ = tessaril::terminationRequested() ? kTerminationGraceMs : kStopGraceMs;
            }
            for (Child& child : children_) {
                if (child.process == tessaril::kNoProcess || child.done) {
                    continue;
                }
                units::passStopsOn(child.process, interruptions, child.stops);
                readOutput(child);
                checkEnd(child);
            }
            interruptionsSeen_ = interruptions;
            display_.redraw(all_, children_, finished_ == all_.size());
            if (finished_ < all_.size()) {
                platform().sleepMs(kPollMs);
            }
        }
    }

  private:
    // Starts children while there is room; none once the operator has asked to stop.
    void startQueued() {
        while (next_ < all_.size() && running_ < jobs_) {
            Child& child = children_[next_++];
            if (tessaril::stopRequested()) {
                finish(child, missingResult(EXIT_STATUS_INTERRUPTED,
                                            "not started: stopped by the operator",
                                            FailureKind::Interrupted));
                continue;
            }
            const std::string log =
                options_.logDir.empty() || probeOnly_
                    ? std::string()
                    : options_.logDir + "/" + units::consoleLogName(child.unit->label);
            child.process =
                platform().startProcess(childArguments(*child.unit, options_, probeOnly_), log);
            child.started = true;
            child.startedAtMs = platform().nowMs();
            child.lastWordAtMs = child.startedAtMs;
            child.stops.interruptionsPassed = interruptionsSeen_;
            if (child.process == tessaril::kNoProcess) {
                finish(child, missingResult(EXIT_STATUS_UPDATE_FAILED,
                                            "the unit's process could not be started",
                                            FailureKind::Other));
                continue;
            }
            ++running_;
        }
    }

    // Takes the child's whole lines as events; remembers when it last spoke.
    void readOutput(Child& child) {
        std::string output;
        child.outputOpen = platform().readProcessOutput(child.process, output);
        if (output.empty()) {
            return;
        }
        child.lastWordAtMs = platform().nowMs();
        child.pending += output;
        for (size_t end = child.pending.find('\n'); end != std::string::npos;
             end = child.pending.find('\n')) {
            const std::string line = child.pending.substr(0, end);
            child.pending.erase(0, end + 1);
            Json event = Json::parse(line, nullptr, false);
            if (event.is_object()) {
                withAdapter(*child.unit, event);
                units::takeEvent(*child.unit, event);
                display_.event(*child.unit, event);
            }
        }
    }

    // A child ends by itself, or is stopped: once the operator has insisted and
    // the grace is over, or when it has said nothing for too long.
    void checkEnd(Child& child) {
        const uint64_t now = platform().nowMs();
        int status = 0;
        if (!child.outputOpen && platform().processEnded(child.process, status)) {
            endChild(child, false,
                     missingResult(status,
                                   "the unit's process ended without a result (exit status " +
                                       std::to_string(status) + ")",
                                   FailureKind::Other));
            if (child.unit->status != status && child.unit->hasResult) {
                child.unit->status = status;  // the process's own word is the last
            }
        } else if (insistedAtMs_ != 0 && now - insistedAtMs_ > graceMs_) {
            endChild(child, true,
                     missingResult(EXIT_STATUS_INTERRUPTED,
                                   "stopped by the operator: the unit's process did not end by "
                                   "itself and was stopped",
                                   FailureKind::Interrupted));
        } else if (now - child.lastWordAtMs > kSilentChildMs) {
            endChild(child, true,
                     missingResult(EXIT_STATUS_UPDATE_FAILED,
                                   "the unit's process said nothing for " +
                                       std::to_string(kSilentChildMs / 1000) + " s and was stopped",
                                   FailureKind::NoAnswer));
        }
    }

    // The one way a started child ends: killed when asked, released, recorded.
    void endChild(Child& child, bool kill, const Json& result) {
        if (kill) {
            platform().killProcess(child.process);
        }
        platform().releaseProcess(child.process);
        child.process = tessaril::kNoProcess;
        --running_;
        finish(child, result);
    }

    // The child's record is complete: its own result, or `result` when it
    // gave none, with the time the unit took until now.
    void finish(Child& child, const Json& result) {
        if (!child.unit->hasResult) {
            Json ended = result;
            ended["seconds"] = child.started
                                   ? Display::secondsBetween(child.startedAtMs, platform().nowMs())
                                   : 0.0;
            units::takeEvent(*child.unit, ended);
            display_.event(*child.unit, ended);
        }
        child.unit->ended = true;
        child.done = true;
        ++finished_;
    }

    std::vector<UnitRecord>& all_;
    const UnitsRunOptions& options_;
    bool probeOnly_;
    Display& display_;
    std::vector<Child> children_;
    size_t jobs_;
    size_t next_ = 0;
    size_t running_ = 0;
    size_t finished_ = 0;
    int interruptionsSeen_ = 0;
    uint64_t insistedAtMs_ = 0;
    uint64_t graceMs_ = kStopGraceMs;
};

// Runs `all` with at most `jobs` children at once (0: all); the records take
// what their children say. Probing children only look for the unit.
void runChildren(std::vector<UnitRecord>& all, const UnitsRunOptions& options, bool probeOnly,
                 Display& display) {
    ChildRunner(all, options, probeOnly, display).run();
}

// True when one of the --only selectors matches the port, or none was given.
bool chosenByOnly(const std::vector<units::PortSelector>& only, const tessaril::PortStatus& port) {
    return only.empty() ||
           std::any_of(only.begin(), only.end(), [&port](const units::PortSelector& selector) {
               return units::selectorMatches(selector, port.identity);
           });
}

// Every port of `listing` that is free, not the tool's own terminal and
// chosen by --only, probed side by side: the ones on which a unit answers, at
// its rate.
std::vector<UnitRecord> findUnits(const UnitsRunOptions& options,
                                  const std::vector<tessaril::PortStatus>& listing) {
    std::vector<units::PortSelector> only;
    for (const std::string& given : options.only) {
        units::PortSelector selector;
        std::string problem;
        if (units::parseSelector(given, selector, problem)) {  // the command line checked them
            only.push_back(selector);
        }
    }
    std::vector<UnitRecord> candidates;
    std::vector<std::string> labels;
    for (const tessaril::PortStatus& port : listing) {
        if (port.state != tessaril::PortStatus::State::Free ||
            platform().isOwnTerminal(port.number) || !chosenByOnly(only, port)) {
            continue;
        }
        UnitRecord unit;
        // The child finds the port by the name the listing gives, where that
        // name leads back to it (a device path); else by its COM number.
        unit.port =
            !port.device.empty() && platform().portNumberForDevice(port.device) == port.number
                ? port.device
                : "COM" + std::to_string(port.number);
        unit.label = units::labelFor(unit.port, labels);
        unit.adapterSerial = port.identity.serialNumber;
        unit.adapterLocation = port.identity.location;
        labels.push_back(unit.label);
        candidates.push_back(std::move(unit));
    }
    console_printf("Looking for units on %u free ports ...\r\n",
                   static_cast<unsigned>(candidates.size()));
    Display quiet(false, false, 0, true);
    runChildren(candidates, options, true, quiet);
    std::vector<UnitRecord> found;
    for (UnitRecord& candidate : candidates) {
        if (candidate.status == EXIT_STATUS_SUCCESS && candidate.baudRate != 0) {
            UnitRecord unit;
            unit.port = candidate.port;
            unit.label = candidate.label;
            unit.baudRate = candidate.baudRate;
            unit.adapterSerial = candidate.adapterSerial;
            unit.adapterLocation = candidate.adapterLocation;
            found.push_back(std::move(unit));
        }
    }
    return found;
}

// One line for each unit's trace or console log that stopped being writable
// part way: the update went on without it, and a quality record that misses
// its end must not pass for whole.
void warnOfIncompleteRecords(const std::vector<UnitRecord>& all, const std::string& logDir) {
    for (const UnitRecord& unit : all) {
        const std::pair<const std::string&, std::string> records[] = {
            {unit.traceState, units::traceName(unit.label)},
            {unit.logState, units::consoleLogName(unit.label)}};
        for (const auto& [state, name] : records) {
            if (!state.empty()) {
                console_printf("WARNING: %s/%s is %s.\r\n", logDir.c_str(), name.c_str(),
                               state.c_str());
            }
        }
    }
}

// Writes summary.json through a temporary file, so that a summary is whole or
// absent; the temporary file never stays behind.
bool writeSummaryFile(const std::string& folder, const Json& summary) {
    const std::string path = folder + "/summary.json";
    const std::string partial = folder + "/.summary.json.part";
    bool written = false;
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file << summary.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
        written = static_cast<bool>(file.flush());
    }
    if (written && platform().replaceFile(partial.c_str(), path.c_str())) {
        return true;
    }
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return false;
}

// "2026-12-14T15-04-05": the local time a run started, as a folder name.
std::string startTimeName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%S", &local);
    return name;
}

// Points DIR/latest at the run's folder: a symbolic link, or on Windows (where
// links need rights an operator seldom has) a one-line latest.txt.
void pointLatestAt(const std::filesystem::path& dir, const std::string& name) {
    std::error_code ignored;
#if defined(_WIN32)
    std::ofstream(dir / "latest.txt", std::ios::binary | std::ios::trunc) << name << "\n";
#else
    // Made beside it and renamed over it: `latest` is the old run or the new
    // one, never missing.
    const std::filesystem::path fresh = dir / ".latest.new";
    std::filesystem::remove(fresh, ignored);
    std::filesystem::create_directory_symlink(name, fresh, ignored);
    std::filesystem::rename(fresh, dir / "latest", ignored);
    std::filesystem::remove(fresh, ignored);
#endif
}

// Each run writes into a folder of its own under DIR, named by its start time
// (made unique with -2, -3, ...), so nothing of an earlier run is overwritten.
// The folder's path, or "" with the reason in `problem`.
std::string makeRunFolder(const std::string& logDir, std::string& problem) {
    std::error_code error;
    std::filesystem::create_directories(logDir, error);
    if (!std::filesystem::is_directory(logDir)) {
        problem = "the log folder " + logDir + " cannot be made" +
                  (error ? ": " + error.message() : std::string(": it is not a folder"));
        return "";
    }
    const std::string base = startTimeName();
    for (int n = 1; n <= 1000; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        const std::filesystem::path folder = std::filesystem::path(logDir) / name;
        if (std::filesystem::create_directory(folder, error)) {
            pointLatestAt(logDir, name);
            return folder.string();
        }
        if (error) {
            problem = "the log folder " + logDir + " takes no new folder: " + error.message();
            return "";
        }
    }
    problem = "the log folder " + logDir + " has no free name for this run's folder";
    return "";
}

// The several-unit run's status: stopped by the operator or a supervisor when
// a unit was cut short by it; else 0 when every unit was updated, 5 otherwise.
int statusOfUnits(const std::vector<UnitRecord>& all) {
    if (all.empty() && tessaril::stopRequested()) {
        return EXIT_STATUS_INTERRUPTED;
    }
    int status = all.empty() ? EXIT_STATUS_SOME_UNITS_FAILED : EXIT_STATUS_SUCCESS;
    for (const UnitRecord& unit : all) {
        if (unit.status == EXIT_STATUS_INTERRUPTED) {
            return EXIT_STATUS_INTERRUPTED;
        }
        if (unit.status != EXIT_STATUS_SUCCESS) {
            status = EXIT_STATUS_SOME_UNITS_FAILED;
        }
    }
    return status;
}

// An identification run's status: stopped as above; else 0 when every unit
// named was identified (every port probed: at least one), 1 otherwise.
int statusOfIdentification(const std::vector<UnitRecord>& all, bool allPorts) {
    const int stopped = statusOfUnits(all);
    if (stopped == EXIT_STATUS_INTERRUPTED) {
        return stopped;
    }
    const auto identified = std::count_if(all.begin(), all.end(), [](const UnitRecord& unit) {
        return unit.status == EXIT_STATUS_SUCCESS;
    });
    const bool enough =
        allPorts ? identified > 0 : !all.empty() && static_cast<size_t>(identified) == all.size();
    return enough ? EXIT_STATUS_SUCCESS : EXIT_STATUS_UPDATE_FAILED;
}

// A run that cannot start: its message, and with --json its one result line.
int refuseRun(const std::string& problem, bool json) {
    console_printf("ERROR: %s.\r\n", problem.c_str());
    if (json) {
        Report_Result(EXIT_STATUS_USAGE, problem, FailureCause{});
    }
    Report_End();
    return EXIT_STATUS_USAGE;
}

}  // namespace

int runUpdateOnUnits(const UnitsRunOptions& options) {
    const bool terminal = platform().consoleIsTerminal(tessaril::ConsoleStream::Output);
    Report_Begin(options.json, terminal ? ProgressStyle::InPlace : ProgressStyle::Lines);
    platform().watchInterruptions();
    const uint64_t startMs = platform().nowMs();
    Display display(options.json, terminal, startMs);

    // The run's own options: its records go to the run's own folder.
    UnitsRunOptions run = options;
    if (!options.logDir.empty()) {
        std::string problem;
        run.logDir = makeRunFolder(options.logDir, problem);
        if (run.logDir.empty()) {
            return refuseRun(problem, options.json);
        }
    }
    // One listing, before any child holds a port: each unit's adapter, and the
    // ports --all-ports probes.
    const std::vector<tessaril::PortStatus> listing = platform().listPorts();
    std::vector<UnitRecord> all;
    if (run.allPorts) {
        all = findUnits(run, listing);
    } else {
        std::vector<std::string> labels;
        for (size_t i = 0; i < run.ports.size(); ++i) {
            UnitRecord unit;
            unit.port = run.ports[i];
            unit.given = i < run.given.size() ? run.given[i] : std::string();
            unit.baudRate = run.baudRate;
            unit.label = units::labelFor(unit.port, labels);
            const int number = platform().portNumberForDevice(unit.port);
            for (const tessaril::PortStatus& port : listing) {
                if (number != 0 && port.number == number) {
                    unit.adapterSerial = port.identity.serialNumber;
                    unit.adapterLocation = port.identity.location;
                }
            }
            labels.push_back(unit.label);
            all.push_back(std::move(unit));
        }
    }
    if (!all.empty() && !tessaril::stopRequested()) {
        if (run.identify) {
            console_printf("Identifying %u units ...\r\n", static_cast<unsigned>(all.size()));
        } else {
            console_printf("Updating %u units to firmware %s ...\r\n",
                           static_cast<unsigned>(all.size()), FIRMWARE_VERSION_TO_UPLOAD);
        }
        runChildren(all, run, false, display);
    }

    int status = run.identify ? statusOfIdentification(all, run.allPorts) : statusOfUnits(all);
    Json summary;
    summary["status"] = status;
    summary["seconds"] = Display::secondsBetween(startMs, platform().nowMs());
    summary["units"] = Json::array();
    int updated = 0;
    for (const UnitRecord& unit : all) {
        Json record = units::summaryRecord(unit);
        if (!run.logDir.empty()) {
            record["console_log"] = units::consoleLogName(unit.label);
            record["trace"] = units::traceName(unit.label);
        }
        summary["units"].push_back(std::move(record));
        updated += unit.status == EXIT_STATUS_SUCCESS ? 1 : 0;
    }
    if (all.empty()) {
        console_printf("\r\nNo unit answered on any port.\r\n");
    } else {
        console_printf("\r\n%s", units::summaryTable(all, run.identify).c_str());
        if (run.identify) {
            for (const UnitRecord& unit : all) {
                if (unit.status == EXIT_STATUS_SUCCESS) {
                    console_printf("%s\r\n", units::updatePlanInWords(unit).c_str());
                }
            }
        }
        console_printf("%d of %u units %s.\r\n", updated, static_cast<unsigned>(all.size()),
                       run.identify ? "identified; nothing else was sent" : "updated");
    }
    warnOfIncompleteRecords(all, run.logDir);
    if (!run.logDir.empty() && !writeSummaryFile(run.logDir, summary)) {
        console_printf("ERROR: %s/summary.json could not be written.\r\n", run.logDir.c_str());
        if (all.empty()) {
            status = EXIT_STATUS_USAGE;  // nothing was started: the run itself failed
            summary["status"] = status;
        }
    }
    if (run.json) {
        report::writeJsonLine("summary", Display::secondsBetween(startMs, platform().nowMs()),
                              summary);
    }
    Report_End();
    return status;
}

namespace units {

void passStopsOn(tessaril::ProcessHandle process, int interruptions, ChildStops& stops) {
    if (tessaril::terminationRequested()) {
        if (!stops.terminated) {
            platform().terminateProcess(process);
            stops.terminated = true;
        }
        return;
    }
    // Two Ctrl-C's sent back to back may reach the child as one (a signal
    // still pending takes no second): each goes at least this long after the last.
    constexpr uint64_t kInterruptionGapMs = 100;
    const uint64_t now = platform().nowMs();
    if (stops.interruptionsPassed < interruptions &&
        (stops.lastInterruptionMs == 0 || now - stops.lastInterruptionMs >= kInterruptionGapMs)) {
        platform().interruptProcess(process);
        ++stops.interruptionsPassed;
        stops.lastInterruptionMs = now;
    }
}

std::vector<std::string> unitChildArguments(const UnitRecord& unit, const UnitsRunOptions& options,
                                            bool probeOnly) {
    return childArguments(unit, options, probeOnly);
}

std::string makeRunFolderIn(const std::string& logDir, std::string& problem) {
    return makeRunFolder(logDir, problem);
}

}  // namespace units
