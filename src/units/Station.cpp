// SPDX-License-Identifier: Apache-2.0
// A production station: the tool stays running and serves a set of sockets
// (ports). Each socket is probed until a unit answers on it; that unit is
// updated by its own child process, as in a several-unit run; the attempt is
// recorded; and the socket is left alone until that unit has gone (its
// adapter unplugged, or the unit silent for two probes), so a unit is
// updated once however long it stays plugged.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "report/Console.h"
#include "report/JsonLines.h"
#include "report/Report.h"
#include "units/AttemptRecords.h"
#include "units/PortSelectors.h"
#include "units/UnitChildren.h"
#include "units/UnitRecords.h"

namespace {

using tessaril::platform;
using units::Json;
using units::UnitRecord;

// A socket with nothing on it (or a unit not yet seen) is probed this often;
// one whose unit was attempted, this often, to learn when that unit has gone.
constexpr uint64_t kProbeEveryMs = 2000;
constexpr uint64_t kAttemptedProbeEveryMs = 5000;
// A unit that fails this many probes in a row has gone.
constexpr int kSilentProbesForGone = 2;
// The ports are listed this often. A listing opens every port to tell free
// from busy, so it is no more frequent than the probes it feeds, and never
// this soon after a child was started: the child's own open must not find
// the port held by the listing.
constexpr uint64_t kListEveryMs = 2000;
constexpr uint64_t kQuietAfterStartMs = 1500;
// While children run the parent reads them this often; idle, it sleeps until
// the next listing.
constexpr uint32_t kBusyPollMs = 50;
// Probes only: their answer is not urgent, and a station of silent sockets has
// probes under way nearly all the time.
constexpr uint32_t kProbePollMs = 250;
// The board's durations move by the second.
constexpr uint64_t kRedrawMs = 1000;
// A probe that says nothing this long is stopped; an update child, as in a
// several-unit run (no step of an update is silent that long).
constexpr uint64_t kSilentProbeMs = 60000;
constexpr uint64_t kSilentUpdateMs = units::kSilentChildMs;
// As in a several-unit run: after the operator insists, a child that has not
// ended this long after is stopped.
using units::kStopGraceMs;
using units::kTerminationGraceMs;

enum class State { Absent, Waiting, Probing, Queued, Updating, Done, Failed, Skipped };

// One child process: a probe, or a unit's update.
struct Child {
    tessaril::ProcessHandle process = tessaril::kNoProcess;
    bool probe = false;
    std::string pending;  // output not yet a whole line
    uint64_t startedAtMs = 0;
    uint64_t lastWordAtMs = 0;
    units::ChildStops stops;
    UnitRecord unit;
};

// One watched port: how the operator named it, what is behind it now, and
// where its unit stands.
struct Socket {
    std::string given;  // a device, a COM number or a selector
    bool bySelector = false;
    units::PortSelector selector;
    std::string port;  // what its children are given; empty while absent
    tessaril::PortIdentity identity;
    std::string label;  // its name on the board and in event lines
    State state = State::Absent;
    uint64_t sinceMs = 0;
    uint64_t nextProbeMs = 0;
    int silentProbes = 0;
    int baudRate = 0;  // the rate its unit answered at
    std::string note;  // why it is absent, when more than "no adapter"
    UnitRecord last;   // its last attempt
    Child child;
    bool busy = false;  // `child` runs
};

std::string secondsText(uint64_t ms) {
    const uint64_t seconds = ms / 1000;
    if (seconds < 120) {
        return std::to_string(seconds) + " s";
    }
    return std::to_string(seconds / 60) + " min";
}

// The name a listed port's children find it by: the listing's device where
// that leads back to it, else its COM number.
std::string childPortName(const tessaril::PortStatus& port) {
    return !port.device.empty() && platform().portNumberForDevice(port.device) == port.number
               ? port.device
               : "COM" + std::to_string(port.number);
}

// "A1B2C3 at 1-1.3"; "" when the system tells nothing of the adapter.
std::string identityWords(const tessaril::PortIdentity& identity) {
    std::string words = identity.serialNumber;
    if (!identity.location.empty()) {
        words += (words.empty() ? "at " : " at ") + identity.location;
    }
    return words;
}

bool sameAdapter(const tessaril::PortIdentity& a, const tessaril::PortIdentity& b) {
    return a.serialNumber == b.serialNumber && a.location == b.location &&
           a.vendorId == b.vendorId && a.productId == b.productId;
}

class Station {
  public:
    Station(const UnitsRunOptions& options, std::string folder, bool terminal, uint64_t startMs)
        : options_(options),
          run_(options),
          json_(options.json),
          terminal_(terminal && !options.json),
          startMs_(startMs) {
        run_.logDir = std::move(folder);
        stationName_ = !options.station.empty() ? options.station : platform().hostName();
        if (stationName_.empty()) {
            stationName_ = "station";
        }
        for (const std::string& selector : options.only) {
            units::PortSelector parsed;
            std::string problem;
            if (units::parseSelector(selector, parsed, problem)) {  // the command line checked them
                only_.push_back(parsed);
            }
        }
        if (!options.allPorts) {
            for (size_t i = 0; i < options.ports.size(); ++i) {
                Socket socket;
                const std::string named = i < options.given.size() && !options.given[i].empty()
                                              ? options.given[i]
                                              : options.ports[i];
                std::string problem;
                socket.bySelector = units::looksLikeSelector(named) &&
                                    units::parseSelector(named, socket.selector, problem);
                socket.given = socket.bySelector ? named : options.ports[i];
                socket.label = units::labelFor(named, labels_);
                socket.sinceMs = startMs;  // absent since the station started
                labels_.push_back(socket.label);
                sockets_.push_back(std::move(socket));
            }
        }
    }

    int run() {
        while (true) {
            const uint64_t now = platform().nowMs();
            const int interruptions = tessaril::interruptionCount();
            const bool stopping = tessaril::stopRequested();
            if (interruptions >= 2 && insistedAtMs_ == 0) {
                insistedAtMs_ = now;
                graceMs_ = tessaril::terminationRequested() ? kTerminationGraceMs : kStopGraceMs;
            }
            if (!stopping && now >= nextListMs_ &&
                (!startedAny_ || now - lastStartMs_ >= kQuietAfterStartMs)) {
                list(now);
                nextListMs_ = now + kListEveryMs;
                startProbes(now);
            }
            for (Socket& socket : sockets_) {
                if (socket.busy) {
                    tend(socket, interruptions, stopping);
                }
            }
            interruptionsSeen_ = interruptions;
            if (!stopping) {
                startUpdates();
            }
            const bool updating = std::any_of(sockets_.begin(), sockets_.end(),
                                              [](const Socket& s) { return s.busy; });
            const bool probesOnly =
                std::none_of(sockets_.begin(), sockets_.end(),
                             [](const Socket& s) { return s.busy && !s.child.probe; });
            redraw(stopping && !updating);
            if (stopping && !updating) {
                break;
            }
            const uint64_t after = platform().nowMs();
            const uint64_t idle = nextListMs_ > after ? nextListMs_ - after : 0;
            const uint64_t untilRedraw = terminal_ ? kRedrawMs : idle;
            const uint32_t busyPollMs = probesOnly ? kProbePollMs : kBusyPollMs;
            platform().sleepMs(updating ? busyPollMs
                                        : static_cast<uint32_t>(std::max<uint64_t>(
                                              kBusyPollMs, std::min(idle, untilRedraw))));
        }
        return finish();
    }

  private:
    // Who is behind each socket now: an adapter that appears makes its socket
    // wait for a unit at once; one that goes (or is replaced by another) ends
    // the socket's unit.
    void list(uint64_t now) {
        const std::vector<tessaril::PortStatus> listing = platform().listPorts();
        if (options_.allPorts) {
            addNewPorts(listing, now);
        }
        for (Socket& socket : sockets_) {
            const tessaril::PortStatus* found = nullptr;
            socket.note.clear();
            if (socket.bySelector) {
                const std::vector<tessaril::PortStatus> matched =
                    units::portsMatching(socket.selector, listing);
                if (matched.size() == 1) {
                    found = &*std::find_if(listing.begin(), listing.end(), [&](const auto& port) {
                        return port.number == matched.front().number;
                    });
                } else if (matched.size() > 1) {
                    socket.note = std::to_string(matched.size()) + " adapters match";
                }
            } else {
                const int number =
                    platform().portNumberForDevice(options_.allPorts ? socket.port : socket.given);
                for (const tessaril::PortStatus& port : listing) {
                    if (number != 0 && port.number == number &&
                        port.state != tessaril::PortStatus::State::Missing) {
                        found = &port;
                    }
                }
            }
            const bool present = found != nullptr;
            const bool wasPresent = socket.state != State::Absent;
            if (wasPresent && (!present || !sameAdapter(found->identity, socket.identity))) {
                adapterGone(socket, now);
            }
            if (present && socket.state == State::Absent) {
                socket.port = socket.bySelector   ? childPortName(*found)
                              : options_.allPorts ? socket.port
                                                  : socket.given;
                socket.identity = found->identity;
                setState(socket, State::Waiting, now);
                socket.nextProbeMs = now;
                socket.silentProbes = 0;
                line(socket, "adapter present" + (identityWords(socket.identity).empty()
                                                      ? std::string()
                                                      : ": " + identityWords(socket.identity)));
            }
        }
    }

    // With --all-ports: every free port chosen by --only that is new becomes
    // a socket of its own.
    void addNewPorts(const std::vector<tessaril::PortStatus>& listing, uint64_t now) {
        for (const tessaril::PortStatus& port : listing) {
            const std::string name = childPortName(port);
            const bool known = std::any_of(sockets_.begin(), sockets_.end(),
                                           [&](const Socket& s) { return s.port == name; });
            const bool chosen =
                only_.empty() || std::any_of(only_.begin(), only_.end(), [&](const auto& selector) {
                    return units::selectorMatches(selector, port.identity);
                });
            if (known || !chosen || port.state != tessaril::PortStatus::State::Free ||
                platform().isOwnTerminal(port.number)) {
                continue;
            }
            Socket socket;
            socket.given = name;
            socket.port = name;
            socket.label = units::labelFor(name, labels_);
            socket.sinceMs = now;
            labels_.push_back(socket.label);
            sockets_.push_back(std::move(socket));
        }
    }

    void adapterGone(Socket& socket, uint64_t now) {
        if (socket.busy && !socket.child.probe) {
            return;  // its update finds out for itself, and ends
        }
        if (socket.busy) {
            stopProbe(socket);
        }
        line(socket, "adapter gone");
        setState(socket, State::Absent, now);
        socket.identity = {};
    }

    // Probes the sockets that are due: right after a listing, so that no
    // listing holds a port a probe opens.
    void startProbes(uint64_t now) {
        for (Socket& socket : sockets_) {
            const bool probed = socket.state == State::Waiting || socket.state == State::Done ||
                                socket.state == State::Failed || socket.state == State::Skipped;
            if (socket.busy || !probed || now < socket.nextProbeMs) {
                continue;
            }
            UnitRecord unit;
            unit.port = socket.port;
            unit.label = socket.label;
            std::vector<std::string> argv = units::unitChildArguments(unit, run_, true);
            if (options_.baudRate != 0) {
                argv.insert(argv.end(), {"--baud", std::to_string(options_.baudRate)});
            }
            if (socket.state == State::Waiting) {
                // One prober for as long as the socket is silent: a process
                // started for every probe was most of what an idle station cost.
                argv.insert(argv.end(), {"--probe-every", std::to_string(kProbeEveryMs)});
            }
            // --fast ends every wait once the answer is complete, the probe's
            // too: without it each probe waits out a whole silent reply window
            // after the unit has answered, a second of a plugged unit's way to
            // its update.
            if (options_.fast) {
                argv.emplace_back("--fast");
            }
            if (!start(socket, argv, std::string(), true, std::move(unit))) {
                socket.nextProbeMs = now + kProbeEveryMs;
                continue;
            }
            if (socket.state == State::Waiting) {
                setState(socket, State::Probing, now);
            }
        }
    }

    // Starts the update of each unit that answered, while there is room.
    void startUpdates() {
        const size_t jobs =
            options_.jobs > 0 ? static_cast<size_t>(options_.jobs) : sockets_.size() + 1;
        for (Socket& socket : sockets_) {
            if (socket.state != State::Queued || socket.busy) {
                continue;
            }
            const auto running = std::count_if(sockets_.begin(), sockets_.end(), [](const auto& s) {
                return s.busy && !s.child.probe;
            });
            if (static_cast<size_t>(running) >= jobs) {
                return;
            }
            UnitRecord unit;
            unit.port = socket.port;
            unit.label = units::labelFor(socket.label, attemptLabels_);  // unique per attempt
            attemptLabels_.push_back(unit.label);
            unit.baudRate = socket.baudRate;
            unit.adapterSerial = socket.identity.serialNumber;
            unit.adapterLocation = socket.identity.location;
            const std::vector<std::string> argv = units::unitChildArguments(unit, run_, false);
            const std::string log = run_.logDir + "/" + units::consoleLogName(unit.label);
            const uint64_t now = platform().nowMs();
            setState(socket, State::Updating, now);
            if (!start(socket, argv, log, false, std::move(unit))) {
                socket.child.unit.hasResult = false;
                endUpdate(socket, missingResult(EXIT_STATUS_UPDATE_FAILED,
                                                "the unit's process could not be started",
                                                FailureKind::Other));
            }
        }
    }

    bool start(Socket& socket, const std::vector<std::string>& argv, const std::string& log,
               bool probe, UnitRecord unit) {
        Child child;
        child.probe = probe;
        child.unit = std::move(unit);
        child.startedAtMs = platform().nowMs();
        child.lastWordAtMs = child.startedAtMs;
        child.stops.interruptionsPassed = interruptionsSeen_;
        child.process = platform().startProcess(argv, log);
        lastStartMs_ = child.startedAtMs;
        startedAny_ = true;
        socket.child = std::move(child);
        socket.busy = socket.child.process != tessaril::kNoProcess;
        return socket.busy;
    }

    // Passes interruptions on, reads what the child says, and ends it when it
    // has ended or must be stopped.
    void tend(Socket& socket, int interruptions, bool stopping) {
        Child& child = socket.child;
        if (child.probe && stopping) {
            stopProbe(socket);
            setState(socket, socket.state == State::Probing ? State::Waiting : socket.state,
                     platform().nowMs());
            return;
        }
        if (!child.probe) {
            units::passStopsOn(child.process, interruptions, child.stops);
        }
        std::string output;
        const bool open = platform().readProcessOutput(child.process, output);
        const uint64_t now = platform().nowMs();
        if (!output.empty()) {
            child.lastWordAtMs = now;
            child.pending += output;
            for (size_t end = child.pending.find('\n'); end != std::string::npos;
                 end = child.pending.find('\n')) {
                Json event = Json::parse(child.pending.substr(0, end), nullptr, false);
                child.pending.erase(0, end + 1);
                if (event.is_object()) {
                    units::takeEvent(child.unit, event);
                    if (!child.probe) {
                        unitEvent(child.unit, event);
                    }
                }
            }
        }
        int status = 0;
        const uint64_t silentLimit = child.probe ? kSilentProbeMs : kSilentUpdateMs;
        if (!open && platform().processEnded(child.process, status)) {
            platform().releaseProcess(child.process);
            Json result = missingResult(status,
                                        "the unit's process ended without a result (exit status " +
                                            std::to_string(status) + ")",
                                        FailureKind::Other);
            child.probe ? endProbe(socket, now) : endUpdate(socket, result);
        } else if (!child.probe && insistedAtMs_ != 0 && now - insistedAtMs_ > graceMs_) {
            stopChild(socket, missingResult(EXIT_STATUS_INTERRUPTED,
                                            "stopped by the operator: the unit's process did not "
                                            "end by itself and was stopped",
                                            FailureKind::Interrupted));
        } else if (now - child.lastWordAtMs > silentLimit) {
            stopChild(socket,
                      missingResult(EXIT_STATUS_UPDATE_FAILED,
                                    "the unit's process said nothing for " +
                                        std::to_string(silentLimit / 1000) + " s and was stopped",
                                    FailureKind::NoAnswer));
        }
    }

    // A probe sends nothing a unit keeps: it is stopped outright.
    void stopProbe(Socket& socket) {
        platform().killProcess(socket.child.process);
        platform().releaseProcess(socket.child.process);
        socket.busy = false;
    }

    void stopChild(Socket& socket, const Json& result) {
        platform().killProcess(socket.child.process);
        platform().releaseProcess(socket.child.process);
        socket.child.probe ? endProbe(socket, platform().nowMs()) : endUpdate(socket, result);
    }

    // A probe's answer: a new unit to update, an attempted unit still there,
    // or one that has gone.
    void endProbe(Socket& socket, uint64_t now) {
        socket.busy = false;
        const UnitRecord& unit = socket.child.unit;
        const bool answered = unit.status == EXIT_STATUS_SUCCESS && unit.baudRate != 0;
        if (socket.state == State::Probing || socket.state == State::Waiting) {
            if (answered) {
                socket.baudRate = unit.baudRate;
                line(socket, "unit answered at " + std::to_string(unit.baudRate) + " baud");
                setState(socket, State::Queued, now);
            } else {
                setState(socket, State::Waiting, socket.sinceMs);
                socket.nextProbeMs = now + kProbeEveryMs;
            }
            return;
        }
        if (answered) {
            socket.silentProbes = 0;
        } else if (++socket.silentProbes >= kSilentProbesForGone) {
            line(socket, "unit gone");
            setState(socket, State::Waiting, now);
            socket.silentProbes = 0;
            socket.nextProbeMs = now + kProbeEveryMs;
            return;
        }
        socket.nextProbeMs = now + kAttemptedProbeEveryMs;
    }

    // An update's end: its record on the disk before anything else happens
    // on that socket.
    void endUpdate(Socket& socket, const Json& result) {
        socket.busy = false;
        Child& child = socket.child;
        UnitRecord& unit = child.unit;
        const uint64_t now = platform().nowMs();
        if (!unit.hasResult) {
            Json ended = result;
            ended["seconds"] = static_cast<double>(now - child.startedAtMs) / 1000.0;
            units::takeEvent(unit, ended);
            unitEvent(unit, ended);
        }
        unit.ended = true;
        State state = State::Failed;
        if (unit.cause == "already-current") {
            state = State::Skipped;
            ++skipped_;
        } else if (unit.status == EXIT_STATUS_SUCCESS) {
            state = State::Done;
            ++updated_;
        } else {
            ++failed_;
            cutShort_ = cutShort_ || unit.status == EXIT_STATUS_INTERRUPTED;
        }
        const Json record =
            units::attemptRecord(unit, units::localIsoTime(std::time(nullptr)), stationName_);
        std::string problem;
        if (!units::appendAttempt(options_.logDir, record, problem)) {
            console_printf("ERROR: the attempt of %s could not be recorded in %s.\r\n",
                           unit.label.c_str(), problem.c_str());
        }
        if (json_) {
            // The envelope's `port` names the attempt, as in the unit's other
            // events; the record's port is its `device` there.
            Json event;
            for (const auto& [field, value] : record.items()) {
                event[field == "port" ? "device" : field] = value;
            }
            report::writeJsonLine("attempt", secondsSince(startMs_), event, unit.label);
        }
        socket.last = unit;
        setState(socket, state, now);
        socket.silentProbes = 0;
        socket.nextProbeMs = now + kAttemptedProbeEveryMs;
    }

    static Json missingResult(int status, const std::string& message, FailureKind cause) {
        return Json{{"event", "result"},
                    {"status", status},
                    {"message", message},
                    {"cause", failureKindName(cause)}};
    }

    void setState(Socket& socket, State state, uint64_t since) {
        if (socket.state != state) {
            changed_ = true;
        }
        socket.state = state;
        socket.sinceMs = since;
    }

    // An update child's event: on standard output with --json, else one line
    // in a log (a terminal shows the board instead).
    void unitEvent(const UnitRecord& unit, const Json& event) {
        changed_ = true;
        if (json_) {
            const std::string name = event.contains("event") && event.at("event").is_string()
                                         ? event.at("event").get<std::string>()
                                         : std::string("?");
            report::writeJsonLine(name, secondsSince(startMs_), event, unit.label);
        } else if (!terminal_) {
            console_printf("[%s] %s\r\n", unit.label.c_str(), units::describeEvent(event).c_str());
        }
    }

    // What the station itself saw on a socket, as a log's line.
    void line(const Socket& socket, const std::string& text) const {
        if (!json_ && !terminal_) {
            console_printf("[%s] %s\r\n", socket.label.c_str(), text.c_str());
        }
    }

    std::string stateWords(const Socket& socket) const {
        switch (socket.state) {
            case State::Absent:
                return socket.note.empty() ? "waiting (no adapter)"
                                           : "waiting (" + socket.note + ")";
            case State::Waiting:
                return "waiting";
            case State::Probing:
                return "probing";
            case State::Queued:
                return "unit found, waiting for a free job";
            case State::Updating: {
                const UnitRecord& unit = socket.child.unit;
                std::string words = "updating";
                if (!unit.phase.empty()) {
                    words += " " + unit.phase;
                }
                if (unit.percent >= 0) {
                    words += " " + std::to_string(unit.percent) + " %";
                }
                return words;
            }
            case State::Done:
                return "done";
            case State::Failed:
                return "failed: " + units::failureInWords(socket.last);
            case State::Skipped:
                return "skipped (already current)";
        }
        return "";
    }

    std::string totalsLine(uint64_t now) const {
        const double hours = static_cast<double>(now - startMs_) / 3600000.0;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", hours > 0 ? updated_ / hours : 0.0);
        return "Updated " + std::to_string(updated_) + ", failed " + std::to_string(failed_) +
               ", skipped " + std::to_string(skipped_) + "; " + rate + " units per hour";
    }

    // On a terminal: one line per socket and the totals, redrawn in place when
    // something changed, and every second for the durations.
    void redraw(bool last) {
        if (!terminal_) {
            return;
        }
        const uint64_t now = platform().nowMs();
        if (!last && !changed_ && drawn_ > 0 && now - lastDrawMs_ < kRedrawMs) {
            return;
        }
        changed_ = false;
        lastDrawMs_ = now;
        std::string text = drawn_ > 0 ? "\x1b[" + std::to_string(drawn_) + "A" : std::string();
        for (const Socket& socket : sockets_) {
            std::string name = socket.label;
            const std::string adapter = identityWords(socket.identity);
            name += std::string(name.size() < 12 ? 12 - name.size() : 1, ' ');
            name += adapter + std::string(adapter.size() < 24 ? 24 - adapter.size() : 1, ' ');
            text += "\r" + name + stateWords(socket) + ", for " +
                    secondsText(now - socket.sinceMs) + "\x1b[K\n";
        }
        text += "\r" + totalsLine(now) + "\x1b[K\n";
        drawn_ = sockets_.size() + 1;
        console_printf("%s", text.c_str());
    }

    int finish() {
        const int status = cutShort_     ? EXIT_STATUS_INTERRUPTED
                           : failed_ > 0 ? EXIT_STATUS_SOME_UNITS_FAILED
                                         : EXIT_STATUS_SUCCESS;
        const uint64_t now = platform().nowMs();
        console_printf("\r\nWatching ended. %s.\r\n", totalsLine(now).c_str());
        if (json_) {
            Json summary;
            summary["status"] = status;
            summary["seconds"] = static_cast<double>(now - startMs_) / 1000.0;
            summary["updated"] = updated_;
            summary["failed"] = failed_;
            summary["skipped"] = skipped_;
            report::writeJsonLine("summary", secondsSince(startMs_), summary);
        }
        return status;
    }

    static double secondsSince(uint64_t from) {
        const uint64_t now = platform().nowMs();
        return static_cast<double>(now > from ? now - from : 0) / 1000.0;
    }

    const UnitsRunOptions& options_;
    UnitsRunOptions run_;  // the children's: traces go to the run's own folder
    bool json_;
    bool terminal_;
    uint64_t startMs_;
    std::string stationName_;
    std::vector<units::PortSelector> only_;
    std::vector<Socket> sockets_;
    std::vector<std::string> labels_;
    std::vector<std::string> attemptLabels_;
    uint64_t nextListMs_ = 0;
    uint64_t lastStartMs_ = 0;
    bool startedAny_ = false;
    int interruptionsSeen_ = 0;
    uint64_t insistedAtMs_ = 0;
    uint64_t graceMs_ = kStopGraceMs;
    int updated_ = 0;
    int failed_ = 0;
    int skipped_ = 0;
    bool cutShort_ = false;
    bool changed_ = true;
    size_t drawn_ = 0;
    uint64_t lastDrawMs_ = 0;
};

}  // namespace

int runStation(const UnitsRunOptions& options) {
    const bool terminal = platform().consoleIsTerminal(tessaril::ConsoleStream::Output);
    Report_Begin(options.json, terminal ? ProgressStyle::InPlace : ProgressStyle::Lines);
    platform().watchInterruptions();
    const uint64_t startMs = platform().nowMs();
    std::string problem;
    const std::string folder = units::makeRunFolderIn(options.logDir, problem);
    if (folder.empty()) {
        console_printf("ERROR: %s.\r\n", problem.c_str());
        if (options.json) {
            Report_Result(EXIT_STATUS_USAGE, problem, FailureCause{});
        }
        Report_End();
        return EXIT_STATUS_USAGE;
    }
    if (options.allPorts && options.only.empty()) {
        console_printf(
            "WARNING: --all-ports without --only: every serial port of this PC will "
            "be probed.\r\n");
    }
    console_printf("Watching for units to update to firmware %s; Ctrl-C ends.\r\n",
                   FIRMWARE_VERSION_TO_UPLOAD);
    const int status = Station(options, folder, terminal, startMs).run();
    Report_End();
    return status;
}
