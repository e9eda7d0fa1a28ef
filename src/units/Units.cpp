// SPDX-License-Identifier: Apache-2.0
// Several units updated at once. Each unit is updated by a child process of
// this program (a --port --json run), so that an update's state stays that of
// one unit and one unit's fault cannot touch another's. The parent starts the
// children, reads their events as they come, passes the operator's
// interruptions on, and ends with one summary.

#include "units/Units.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "report/Console.h"
#include "report/EventNames.h"
#include "report/JsonLines.h"
#include "report/Report.h"
#include "units/AttemptRecords.h"
#include "units/Board.h"
#include "units/PortNames.h"
#include "units/RecordsForwarder.h"
#include "units/UnitChildren.h"
#include "units/UnitRecords.h"

namespace {

using tessaril::platform;
using units::Json;
using units::UnitRecord;

// How often the parent looks at its children, and redraws a terminal.
constexpr uint32_t kPollMs = 50;
constexpr uint64_t kRedrawMs = 250;

struct Child {
    UnitRecord* unit = nullptr;
    units::UnitChild process;
    bool done = false;
};

// A child's port event names the adapter the parent's listing found when the
// child itself does not know it: its line's record says which socket it sat in.
void withAdapter(const UnitRecord& unit, Json& event) {
    if (!event.contains(report::kFieldEvent) || event.at(report::kFieldEvent) != "port") {
        return;
    }
    const std::pair<const char*, const std::string*> fields[] = {
        {report::kFieldAdapterSerial, &unit.adapter.serialNumber},
        {report::kFieldAdapterLocation, &unit.adapter.location}};
    for (const auto& [name, known] : fields) {
        if (!event.contains(name) || !event.at(name).is_string() ||
            event.at(name).get<std::string>().empty()) {
            event[name] = *known;
        }
    }
}

// Runs a list of units, each by its own child, at most `jobs` at once: starts
// them, passes the operator's interruptions on, reads what they say, and ends
// each one once, whichever way it ends. Probing children only look for the unit.
class ChildRunner {
  public:
    ChildRunner(std::vector<UnitRecord>& all, const UnitsRunOptions& options,
                const std::string& folder, bool probeOnly, units::Board& board,
                units::RecordsForwarder* records = nullptr)
        : all_(all),
          records_(records),
          options_(options),
          folder_(folder),
          probeOnly_(probeOnly),
          board_(board),
          children_(all.size()),
          jobs_(options.jobs > 0 && !probeOnly ? static_cast<size_t>(options.jobs) : all.size()),
          // A probe or a dry run sends nothing a unit keeps: no attempt.
          recordsAttempts_(!probeOnly && !options.unit.identifyOnly && !options.logDir.empty()),
          context_(units::attemptContextOf(options)) {
        for (size_t i = 0; i < all.size(); ++i) {
            children_[i].unit = &all[i];
        }
    }

    void run() {
        while (finished_ < all_.size()) {
            startQueued();
            const int interruptions = tessaril::interruptionCount();
            grace_.look(interruptions, platform().nowMs());
            if (!probeOnly_ && interruptionsSeen_ == 0 && interruptions == 1 &&
                !tessaril::terminationRequested()) {
                // The children's own warning goes to their logs, where the
                // operator does not look.
                board_.message(
                    "Ctrl-C: a unit in the middle of a transfer goes on to its end, as stopping "
                    "it would leave a partial image; the others stop. Press Ctrl-C again to "
                    "stop them all now.");
            }
            for (Child& child : children_) {
                if (!child.process.running() || child.done) {
                    continue;
                }
                child.process.passStops(interruptions);
                child.process.takeLines([this, &child](Json& event) {
                    withAdapter(*child.unit, event);
                    units::takeEvent(*child.unit, event);
                    board_.event(child.unit->label, event, probeOnly_);
                });
                checkEnd(child);
            }
            interruptionsSeen_ = interruptions;
            tellRecords();
            redraw(finished_ == all_.size());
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
                finish(child, units::missingResult(EXIT_STATUS_INTERRUPTED,
                                                   "not started: stopped by the operator",
                                                   FailureKind::Interrupted));
                continue;
            }
            const UnitRecord& unit = *child.unit;
            const std::string log = folder_.empty() || probeOnly_
                                        ? std::string()
                                        : folder_ + "/" + units::consoleLogName(unit.label);
            const units::ChildRun run = probeOnly_ ? units::probeRun(unit.childPort)
                                                   : units::updateRun(unit, options_, folder_);
            child.unit->consoleLog = log;  // named in the attempt's record
            child.unit->trace = run.trace;
            if (!child.process.start(run, log, interruptionsSeen_)) {
                finish(child, units::notStartedResult(log));
                recordAttempt(child);
                continue;
            }
            ++running_;
        }
    }

    // A child ends by itself, or is stopped: once the operator has insisted and
    // the grace is over, or when it has said nothing for too long.
    void checkEnd(Child& child) {
        const auto end =
            child.process.checkEnd(units::kSilentChildMs, grace_.over(platform().nowMs()));
        if (!end) {
            return;
        }
        --running_;
        finish(child, end->result);
        if (end->byItself && child.unit->status != end->status && child.unit->hasResult) {
            child.unit->status = end->status;  // the process's own word is the last
        }
        recordAttempt(child);
    }

    // The unit's attempt, in the log folder's records as a station keeps them.
    void recordAttempt(const Child& child) const {
        if (recordsAttempts_ && units::wasAttempted(*child.unit)) {
            units::recordAttempt(options_.logDir, *child.unit, context_);
            if (records_ != nullptr) {
                records_->wake();  // durable now, if it was written: it may go
            }
        }
    }

    // The child's record is complete: its own result, or `result` when it
    // gave none, with the time the unit took until now.
    void finish(Child& child, const Json& result) {
        units::completeRecord(*child.unit, child.process, result, [&](const Json& ended) {
            board_.event(child.unit->label, ended, probeOnly_);
        });
        child.done = true;
        ++finished_;
    }

    // The backlog forwarded meanwhile: its warnings once, its changes as
    // lines or events, and its line on the board.
    void tellRecords() {
        if (records_ == nullptr) {
            return;
        }
        for (const std::string& warning : records_->takeWarnings()) {
            board_.message(warning);
        }
        board_.records(records_->status(), platform().nowMs());
    }

    // On a terminal, one line per unit, redrawn in place at most every
    // kRedrawMs (and always when `now`).
    void redraw(bool now) {
        const uint64_t at = platform().nowMs();
        if (!board_.due(at, kRedrawMs, now)) {
            return;
        }
        std::vector<std::string> lines;
        for (size_t i = 0; i < all_.size(); ++i) {
            const units::UnitChild& process = children_[i].process;
            const uint64_t since = process.started() ? process.startedAtMs() : at;
            lines.push_back(units::statusLine(
                all_[i], static_cast<double>(at > since ? at - since : 0) / 1000.0,
                options_.unit.identifyOnly));
        }
        if (records_ != nullptr) {
            lines.push_back(units::recordsInWords(records_->status()));
        }
        board_.draw(lines, at);
    }

    std::vector<UnitRecord>& all_;
    units::RecordsForwarder* records_;
    const UnitsRunOptions& options_;
    const std::string& folder_;
    bool probeOnly_;
    units::Board& board_;
    std::vector<Child> children_;
    size_t jobs_;
    bool recordsAttempts_;
    units::AttemptContext context_;
    size_t next_ = 0;
    size_t running_ = 0;
    size_t finished_ = 0;
    int interruptionsSeen_ = 0;
    units::StopGrace grace_;
};

// Every port of `listing` that is free, not the tool's own terminal and
// chosen by --only, probed side by side: the ones on which a unit answers, at
// its rate.
std::vector<UnitRecord> findUnits(const UnitsRunOptions& options,
                                  const std::vector<tessaril::PortStatus>& listing) {
    std::vector<UnitRecord> candidates;
    std::vector<std::string> labels;
    for (const tessaril::PortStatus& port : listing) {
        if (port.state != tessaril::PortStatus::State::Free ||
            platform().isOwnTerminal(port.number) || !units::chosenByOnly(options.only, port)) {
            continue;
        }
        UnitRecord unit;
        unit.childPort = units::childPortName(port);
        unit.given = unit.childPort;
        unit.label = units::labelFor(unit.childPort, labels);
        unit.adapter = port.identity;
        labels.push_back(unit.label);
        candidates.push_back(std::move(unit));
    }
    console_printf("Looking for units on %u free ports ...\r\n",
                   static_cast<unsigned>(candidates.size()));
    units::Board quiet(false, false, 0);
    ChildRunner(candidates, options, std::string(), true, quiet).run();
    std::vector<UnitRecord> found;
    for (UnitRecord& candidate : candidates) {
        if (candidate.status == EXIT_STATUS_SUCCESS && candidate.baudRate != 0) {
            UnitRecord unit;
            unit.given = candidate.given;
            unit.childPort = candidate.childPort;
            unit.label = candidate.label;
            unit.baudRate = candidate.baudRate;
            unit.adapter = candidate.adapter;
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
    return platform().writeWholeFile(
        folder + "/summary.json",
        summary.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// The several-unit run's status: stopped by the operator or a supervisor when
// a unit was cut short by it; a usage error when a child refused the command
// line it was given (no run again can succeed); else 0 when every unit was
// updated, 5 otherwise.
int statusOfUnits(const std::vector<UnitRecord>& all) {
    if (all.empty() && tessaril::stopRequested()) {
        return EXIT_STATUS_INTERRUPTED;
    }
    int status = all.empty() ? EXIT_STATUS_SOME_UNITS_FAILED : EXIT_STATUS_SUCCESS;
    for (const UnitRecord& unit : all) {
        if (unit.status == EXIT_STATUS_INTERRUPTED) {
            return EXIT_STATUS_INTERRUPTED;
        }
        if (unit.status == EXIT_STATUS_USAGE) {
            status = EXIT_STATUS_USAGE;
        } else if (unit.status != EXIT_STATUS_SUCCESS && status != EXIT_STATUS_USAGE) {
            status = EXIT_STATUS_SOME_UNITS_FAILED;
        }
    }
    return status;
}

// A child that refused its command line: said plainly, once per unit, since
// its usage text went to its console log.
void tellRefusedChildren(const std::vector<UnitRecord>& all) {
    for (const UnitRecord& unit : all) {
        if (unit.status == EXIT_STATUS_USAGE) {
            console_printf(
                "ERROR: %s: the tool's own run for this unit refused its command line: %s. "
                "Nothing was sent to the unit; correct the options (or the settings file) and "
                "run again.\r\n",
                unit.label.c_str(), unit.message.c_str());
        }
    }
}

// An identification run's status: stopped as above; else 0 when every unit
// named was identified (every port probed: at least one), 1 otherwise.
int statusOfIdentification(const std::vector<UnitRecord>& all, bool allPorts) {
    const int stopped = statusOfUnits(all);
    if (stopped == EXIT_STATUS_INTERRUPTED || stopped == EXIT_STATUS_USAGE) {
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
    Report_Begin(options.unit.json, terminal ? ProgressStyle::InPlace : ProgressStyle::Lines);
    platform().watchInterruptions();
    const bool json = options.unit.json;
    const uint64_t startMs = platform().nowMs();
    units::Board board(json, terminal, startMs, options.unit.identifyOnly);

    // The run's records go to a folder of its own.
    std::string folder;
    if (!options.logDir.empty()) {
        std::string problem;
        folder = units::makeRunFolder(options.logDir, problem);
        if (folder.empty()) {
            return refuseRun(problem, json);
        }
    }
    // The backlog goes while the units are updated, on a thread of its own.
    std::unique_ptr<units::RecordsForwarder> records;
    if (!options.records.empty()) {
        records = units::startRecordsForwarding(options.records, options.logDir);
    }
    // One listing, before any child holds a port: each unit's adapter, and the
    // ports --all-ports probes.
    const std::vector<tessaril::PortStatus> listing = platform().listPorts();
    std::vector<UnitRecord> all;
    if (options.allPorts) {
        all = findUnits(options, listing);
    } else {
        std::vector<std::string> labels;
        for (const units::NamedPort& port : options.ports) {
            UnitRecord unit;
            unit.given = port.given;
            // A selector's child is given the port it found; any other, the
            // port as given.
            unit.childPort = port.bySelector ? port.device() : port.given;
            unit.baudRate = options.unit.baudRate;
            unit.label = units::labelFor(unit.childPort, labels);
            const int number = platform().portNumberForDevice(unit.childPort);
            for (const tessaril::PortStatus& listed : listing) {
                if (number != 0 && listed.number == number) {
                    unit.adapter = listed.identity;
                }
            }
            labels.push_back(unit.label);
            all.push_back(std::move(unit));
        }
    }
    if (!all.empty() && !tessaril::stopRequested()) {
        if (options.unit.identifyOnly) {
            console_printf("Identifying %u units ...\r\n", static_cast<unsigned>(all.size()));
        } else {
            console_printf("Updating %u units to firmware %s ...\r\n",
                           static_cast<unsigned>(all.size()), FIRMWARE_VERSION_TO_UPLOAD);
        }
        board.header(
            units::whoAndWhatFor("", options.operatorName, options.workOrder, options.lot));
        ChildRunner(all, options, folder, false, board, records.get()).run();
    }

    const bool identify = options.unit.identifyOnly;
    int status = identify ? statusOfIdentification(all, options.allPorts) : statusOfUnits(all);
    Json summary;
    summary[report::kFieldStatus] = status;
    summary[report::kFieldSeconds] = board.seconds();
    summary[report::kFieldUnits] = Json::array();
    int updated = 0;
    for (const UnitRecord& unit : all) {
        Json record = units::summaryRecord(unit);
        if (!folder.empty()) {
            record[report::kFieldConsoleLog] = units::consoleLogName(unit.label);
            record[report::kFieldTrace] = units::traceName(unit.label);
        }
        summary[report::kFieldUnits].push_back(std::move(record));
        updated += unit.status == EXIT_STATUS_SUCCESS ? 1 : 0;
    }
    if (all.empty()) {
        console_printf("\r\nNo unit answered on any port.\r\n");
    } else {
        console_printf("\r\n%s", units::summaryTable(all, identify).c_str());
        if (options.unit.identifyOnly) {
            for (const UnitRecord& unit : all) {
                if (unit.status == EXIT_STATUS_SUCCESS) {
                    console_printf("%s\r\n", units::updatePlanInWords(unit).c_str());
                }
            }
        }
        console_printf("%d of %u units %s.\r\n", updated, static_cast<unsigned>(all.size()),
                       identify ? "identified; nothing else was sent" : "updated");
        tellRefusedChildren(all);
    }
    warnOfIncompleteRecords(all, folder);
    if (!folder.empty() && !writeSummaryFile(folder, summary)) {
        console_printf("ERROR: %s/summary.json could not be written.\r\n", folder.c_str());
        if (all.empty()) {
            status = EXIT_STATUS_USAGE;  // nothing was started: the run itself failed
            summary[report::kFieldStatus] = status;
        }
    }
    if (records) {
        units::tellRecordsAtEnd(*records, options.logDir, board);
    }
    if (json) {
        report::writeJsonLine(report::kEventSummary, board.seconds(), summary);
    }
    Report_End();
    return status;
}
