// SPDX-License-Identifier: Apache-2.0
// A production station: the tool stays running and serves a set of sockets
// (ports). Each socket is probed until a unit answers on it; that unit is
// updated by its own child process, as in a several-unit run; the attempt is
// recorded; and the socket is left alone until that unit has gone (its
// adapter unplugged, or the unit silent for two probes), so a unit is
// updated once however long it stays plugged.

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "report/Console.h"
#include "report/EventNames.h"
#include "report/JsonLines.h"
#include "report/Report.h"
#include "units/AttemptRecords.h"
#include "units/Board.h"
#include "units/BoardServer.h"
#include "units/BoardState.h"
#include "units/PortNames.h"
#include "units/PortSelectors.h"
#include "units/RecordsForwarder.h"
#include "units/UnitChildren.h"
#include "units/UnitRecords.h"
#include "units/Units.h"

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
// A probe told to stop closes its port, which clears the port's exclusive
// flag; one that has not ended this long after is killed.
constexpr uint64_t kProbeStopGraceMs = 3000;

enum class State { Absent, Waiting, Probing, Queued, Updating, Done, Failed, Skipped };

// One child process: a probe, or a unit's update.
struct Child {
    units::UnitChild process;
    bool probe = false;
    UnitRecord unit;
};

// One watched port: how the operator named it, what is behind it now, and
// where its unit stands.
struct Socket {
    units::NamedPort named;  // as the operator named it; with --all-ports, as listed
    std::string port;        // what its children are given, once present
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
    bool busy = false;      // `child` runs
    bool stopSent = false;  // its probe was told to stop, at stopSentMs
    uint64_t stopSentMs = 0;
    // Its last probe found the port held by another program (another station?).
    bool held = false;
    // Its next unit took the place of the last one unseen (a fixture's cable
    // moved to another unit between two probes).
    bool swapped = false;
    // The last failure on it, kept in view until a new unit arrives: its
    // cause and the time of day it ended.
    std::string failure;
    std::string failedAt;
    bool sharedWarned = false;  // told that another socket names its port
};

// A failed attempt, for the list that ends watching.
struct FailureLine {
    std::string socket;
    std::string unit;
    std::string cause;
    std::string log;
};

// "14:03:05": the time of day, as the board tells a failure's.
std::string timeOfDay() {
    const std::tm local = platform().localTime(std::time(nullptr));
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string firmwareWords(const std::string& firmware) {
    return firmware.empty() ? std::string("?") : firmware;
}

// How the unit a done socket's probe identified differs from the socket's
// last unit as its record left it; empty when it cannot be told from it.
// After an update the logic's version is new, and after a failure nothing
// but the variant is sure, so those compare less.
std::string differenceFrom(const UnitRecord& now, const UnitRecord& last, bool updated,
                           bool skipped) {
    if (now.role.empty()) {
        // A unit this tool carries nothing for tells only its versions.
        if (now.cause != failureKindName(FailureKind::UnknownUnit)) {
            return "";  // it answered, but said too little to compare
        }
        if (!last.role.empty()) {
            return "a unit this tool carries nothing for where the last unit was a " +
                   units::variantOf(last);
        }
        if (last.cause != failureKindName(FailureKind::UnknownUnit)) {
            return "a unit this tool carries nothing for where the last unit could not be "
                   "identified";
        }
        // Two units it carries nothing for: only versions both told differ.
        const bool versionsTold = !now.firmwareBefore.empty() && !last.firmwareBefore.empty();
        if (versionsTold && (now.firmwareBefore != last.firmwareBefore || now.fpga != last.fpga)) {
            return "a unit this tool carries nothing for at firmware " +
                   firmwareWords(now.firmwareBefore) + " where the last one reported " +
                   firmwareWords(last.firmwareBefore);
        }
        return "";
    }
    const std::string variant = units::variantOf(now);
    if (last.role.empty()) {
        return "a " + variant + " where the last unit could not be identified";
    }
    if (now.role != last.role || now.revision != last.revision ||
        now.deviceCode != last.deviceCode) {
        return "a " + variant + " where the last unit was a " + units::variantOf(last);
    }
    const std::string expected = updated && !last.firmwareAfter.empty() ? last.firmwareAfter
                                 : updated                              ? FIRMWARE_VERSION_TO_UPLOAD
                                                                        : last.firmwareBefore;
    if ((updated || skipped) && now.firmwareBefore != expected) {
        return "a unit at firmware " + firmwareWords(now.firmwareBefore) +
               " where the last unit reports " + firmwareWords(expected);
    }
    if (skipped && now.fpga != last.fpga) {
        return "a unit with FPGA " + firmwareWords(now.fpga) + " where the last unit had " +
               firmwareWords(last.fpga);
    }
    return "";
}

bool sameAdapter(const tessaril::PortIdentity& a, const tessaril::PortIdentity& b) {
    return a.serialNumber == b.serialNumber && a.location == b.location &&
           a.vendorId == b.vendorId && a.productId == b.productId;
}

// The name a socket not named by a selector is found by: a COM number by its
// digits, any other as named.
std::string fixedName(const units::NamedPort& named) {
    return named.byNumber ? std::to_string(named.number) : named.given;
}

class Station {
  public:
    Station(const UnitsRunOptions& options, std::string folder, bool terminal, uint64_t startMs,
            units::BoardFeed* feed)
        : options_(options),
          folder_(std::move(folder)),
          board_(options.unit.json, terminal, startMs),
          startMs_(startMs),
          context_(units::attemptContextOf(options)),
          feed_(feed) {
        board_.header(units::whoAndWhatFor(context_.station, context_.operatorName,
                                           context_.workOrder, context_.lot));
        if (!options.records.empty()) {
            records_ = units::startRecordsForwarding(options.records, options.logDir);
        }
        if (feed_ != nullptr) {
            // Today's attempts once; from now on each is counted as it is recorded.
            dayYield_.readJournal(options.logDir, context_.station,
                                  units::localIsoTime(std::time(nullptr)).substr(0, 10));
        }
        if (!options.allPorts) {
            for (const units::NamedPort& named : options.ports) {
                Socket socket;
                socket.named = named;
                socket.label = units::labelFor(named.given, labels_);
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
            // A child that refused its command line ends watching: no unit
            // can ever be updated so.
            const bool stopping = tessaril::stopRequested() || !refused_.empty();
            grace_.look(interruptions, now);
            warnOfFirstInterruption(interruptions);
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
            tellRecords(platform().nowMs());
            publish(true);
            redraw(stopping && !updating);
            if (stopping && !updating) {
                break;
            }
            const uint64_t after = platform().nowMs();
            const uint64_t idle = nextListMs_ > after ? nextListMs_ - after : 0;
            const uint64_t untilRedraw = board_.drawn() ? kRedrawMs : idle;
            const uint32_t busyPollMs = probesOnly ? kProbePollMs : kBusyPollMs;
            platform().sleepMs(updating && stopping ? kBusyPollMs
                               : updating           ? busyPollMs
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
        std::vector<const tessaril::PortStatus*> found(sockets_.size(), nullptr);
        for (size_t i = 0; i < sockets_.size(); ++i) {
            found[i] = lookUp(sockets_[i], listing);
        }
        servedOnce(found);
        for (size_t i = 0; i < sockets_.size(); ++i) {
            arrived(sockets_[i], found[i], now);
        }
    }

    // The port behind the socket in `listing`; null when there is none (and
    // why, in its note, when more than "no adapter").
    const tessaril::PortStatus* lookUp(Socket& socket,
                                       const std::vector<tessaril::PortStatus>& listing) {
        const tessaril::PortStatus* found = nullptr;
        socket.note.clear();
        if (socket.named.bySelector) {
            units::resolveSelector(socket.named, listing);
            if (socket.named.matched.size() == 1) {
                found = &*std::find_if(listing.begin(), listing.end(), [&](const auto& port) {
                    return port.number == socket.named.number;
                });
            } else if (socket.named.matched.size() > 1) {
                socket.note = std::to_string(socket.named.matched.size()) + " adapters match";
            }
        } else {
            const int number = platform().portNumberForDevice(fixedName(socket.named));
            for (const tessaril::PortStatus& port : listing) {
                if (number != 0 && port.number == number &&
                    port.state != tessaril::PortStatus::State::Missing) {
                    found = &port;
                }
            }
        }
        return found;
    }

    // Two sockets that have come to name one port (a selector that resolved
    // anew after a re-plug): it is served once, by the socket that already
    // serves it, else by the first, with a warning; two children would fight
    // over it, and its unit would be attempted twice.
    void servedOnce(std::vector<const tessaril::PortStatus*>& found) {
        std::vector<size_t> owners;
        const auto claim = [&](size_t i) {
            for (const size_t owner : owners) {
                if (found[owner]->number == found[i]->number) {
                    shared(sockets_[i], sockets_[owner], *found[i]);
                    found[i] = nullptr;
                    return;
                }
            }
            owners.push_back(i);
            sockets_[i].sharedWarned = false;
        };
        for (size_t i = 0; i < found.size(); ++i) {
            if (found[i] != nullptr && sockets_[i].state != State::Absent &&
                sameAdapter(found[i]->identity, sockets_[i].identity)) {
                claim(i);
            }
        }
        for (size_t i = 0; i < found.size(); ++i) {
            if (found[i] != nullptr && std::find(owners.begin(), owners.end(), i) == owners.end()) {
                claim(i);
            }
        }
    }

    void shared(Socket& socket, const Socket& owner, const tessaril::PortStatus& port) {
        socket.note = "the same port as " + owner.label;
        if (!socket.sharedWarned) {
            socket.sharedWarned = true;
            board_.message("WARNING: --port " + socket.named.given + " and --port " +
                           owner.named.given + " now name the same port, " +
                           units::childPortName(port) + ": it is served once, as " + owner.label +
                           ".");
        }
    }

    // What the listing found behind the socket: an adapter that appears
    // makes it wait for a unit at once; one that goes (or is replaced by
    // another) ends the socket's unit.
    void arrived(Socket& socket, const tessaril::PortStatus* found, uint64_t now) {
        const bool present = found != nullptr;
        const bool wasPresent = socket.state != State::Absent;
        if (wasPresent && (!present || !sameAdapter(found->identity, socket.identity))) {
            adapterGone(socket, now);
        }
        if (present && socket.state == State::Absent) {
            socket.port =
                socket.named.bySelector ? units::childPortName(*found) : fixedName(socket.named);
            socket.identity = found->identity;
            setState(socket, State::Waiting, now);
            socket.nextProbeMs = now;
            socket.silentProbes = 0;
            const std::string adapter =
                units::adapterInWords(socket.identity, units::AdapterWords::Short);
            board_.note(socket.label,
                        "adapter present" + (adapter.empty() ? std::string() : ": " + adapter));
        }
    }

    // With --all-ports: every free port chosen by --only that is new becomes
    // a socket of its own.
    void addNewPorts(const std::vector<tessaril::PortStatus>& listing, uint64_t now) {
        for (const tessaril::PortStatus& port : listing) {
            const std::string name = units::childPortName(port);
            const bool known = std::any_of(sockets_.begin(), sockets_.end(),
                                           [&](const Socket& s) { return s.port == name; });
            if (known || !units::chosenByOnly(options_.only, port) ||
                port.state != tessaril::PortStatus::State::Free ||
                platform().isOwnTerminal(port.number)) {
                continue;
            }
            Socket socket;
            socket.named.given = name;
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
        board_.note(socket.label, "adapter gone");
        setState(socket, State::Absent, now);
        socket.identity = {};
        socket.held = false;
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
            units::ChildRun run = units::probeRun(socket.port);
            run.options.baudRate = options_.unit.baudRate;
            if (socket.state == State::Waiting) {
                // One prober for as long as the socket is silent: a process
                // started for every probe was most of what an idle station cost.
                run.options.probeEveryMs = kProbeEveryMs;
            } else {
                // A socket whose unit was attempted asks the unit who it is:
                // a unit swapped in between two probes answers as well as the
                // one that was there, and only its versions and variant tell
                // it from that one. Nothing past identification is sent.
                run.options.probeOnly = false;
                run.options.identifyOnly = true;
            }
            // --fast ends every wait once the answer is complete, the probe's
            // too: without it each probe waits out a whole silent reply window
            // after the unit has answered, a second of a plugged unit's way to
            // its update.
            run.options.fast = options_.unit.fast;
            UnitRecord unit;
            unit.childPort = socket.port;
            unit.label = socket.label;
            if (!start(socket, run, std::string(), true, std::move(unit))) {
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
            unit.given = socket.named.given;
            unit.childPort = socket.port;
            unit.label = units::labelFor(socket.label, attemptLabels_);  // unique per attempt
            attemptLabels_.push_back(unit.label);
            unit.baudRate = socket.baudRate;
            unit.adapter = socket.identity;
            unit.swapped = socket.swapped;
            socket.swapped = false;
            const units::ChildRun run = units::updateRun(unit, options_, folder_);
            const std::string log = folder_ + "/" + units::consoleLogName(unit.label);
            unit.consoleLog = log;  // named in the attempt's record
            unit.trace = run.trace;
            setState(socket, State::Updating, platform().nowMs());
            if (!start(socket, run, log, false, std::move(unit))) {
                socket.child.unit.hasResult = false;
                endUpdate(socket, units::notStartedResult(log));
            }
        }
    }

    bool start(Socket& socket, const units::ChildRun& run, const std::string& log, bool probe,
               UnitRecord unit) {
        socket.child = Child{};
        socket.child.probe = probe;
        socket.child.unit = std::move(unit);
        socket.busy = socket.child.process.start(run, log, interruptionsSeen_);
        lastStartMs_ = socket.child.process.startedAtMs();
        startedAny_ = true;
        return socket.busy;
    }

    // Passes interruptions on, reads what the child says, and ends it when it
    // has ended or must be stopped.
    void tend(Socket& socket, int interruptions, bool stopping) {
        Child& child = socket.child;
        if (child.probe && stopping) {
            endProbeForTheStop(socket);
            return;
        }
        if (!child.probe) {
            child.process.passStops(interruptions);
        }
        child.process.takeLines([&](Json& event) {
            units::takeEvent(child.unit, event);
            if (!child.probe) {
                unitEvent(child.unit, event);
            } else if (socket.held && event.contains(report::kFieldEvent) &&
                       event.at(report::kFieldEvent) == report::kEventProbe) {
                // A prober that probes has the port: no one else holds it now.
                socket.held = false;
                changed_ = true;
            }
        });
        const uint64_t now = platform().nowMs();
        const auto end = child.process.checkEnd(
            child.probe ? kSilentProbeMs : units::kSilentChildMs, !child.probe && grace_.over(now));
        if (!end) {
            return;
        }
        socket.busy = false;
        child.probe ? endProbe(socket, now) : endUpdate(socket, end->result);
    }

    // A probe sends nothing a unit keeps: it is stopped outright.
    void stopProbe(Socket& socket) {
        socket.child.process.stop();
        socket.busy = false;
    }

    // Watching ends: the probe is told to stop, and closes its port itself,
    // which clears the port's exclusive flag (a killed probe leaves it set,
    // and the next program to open the port is refused). Killed only when it
    // does not end.
    void endProbeForTheStop(Socket& socket) {
        Child& child = socket.child;
        const uint64_t now = platform().nowMs();
        if (!socket.stopSent) {
            child.process.terminate();
            socket.stopSent = true;
            socket.stopSentMs = now;
        }
        child.process.takeLines([](Json&) {});
        if (!child.process.checkEnd(kSilentProbeMs, now - socket.stopSentMs > kProbeStopGraceMs)) {
            return;
        }
        socket.busy = false;
        socket.stopSent = false;
        setState(socket, socket.state == State::Probing ? State::Waiting : socket.state, now);
    }

    // A probe's answer: a new unit to update, an attempted unit still there,
    // or one that has gone.
    void endProbe(Socket& socket, uint64_t now) {
        const UnitRecord& unit = socket.child.unit;
        if (unit.status == EXIT_STATUS_USAGE) {
            refuse(socket, unit);
            return;
        }
        // Another program has the port: not a silent unit, and not one to
        // update here (another station on the same ports).
        const bool held = unit.cause == failureKindName(FailureKind::PortBusy);
        if (held && !socket.held) {
            board_.note(socket.label, "the port is held by another program");
        }
        if (held != socket.held) {
            changed_ = true;
        }
        socket.held = held;
        if (socket.state == State::Probing || socket.state == State::Waiting) {
            if (unit.status == EXIT_STATUS_SUCCESS && unit.baudRate != 0) {
                socket.baudRate = unit.baudRate;
                board_.note(socket.label,
                            "unit answered at " + std::to_string(unit.baudRate) + " baud");
                newUnit(socket, now);
            } else {
                setState(socket, State::Waiting, socket.sinceMs);
                socket.nextProbeMs = now + kProbeEveryMs;
            }
            return;
        }
        socket.nextProbeMs = now + kAttemptedProbeEveryMs;
        if (held) {
            return;
        }
        // The identification of the socket's unit: it answered when it told
        // who it is, or that it is a unit this tool carries nothing for.
        const bool answered = unit.status == EXIT_STATUS_SUCCESS || !unit.role.empty() ||
                              unit.cause == failureKindName(FailureKind::UnknownUnit);
        if (!answered) {
            if (++socket.silentProbes >= kSilentProbesForGone) {
                board_.note(socket.label, "unit gone");
                setState(socket, State::Waiting, now);
                socket.silentProbes = 0;
                socket.nextProbeMs = now + kProbeEveryMs;
            }
            return;
        }
        socket.silentProbes = 0;
        const std::string difference = differenceFrom(
            unit, socket.last, socket.state == State::Done, socket.state == State::Skipped);
        if (!difference.empty() && unit.baudRate != 0) {
            // Its going was never seen: the cable moved to another unit
            // between two probes.
            board_.note(socket.label, "another unit: " + difference);
            socket.baudRate = unit.baudRate;
            socket.swapped = true;
            newUnit(socket, now);
        }
    }

    // A unit to update has arrived: the last one's failure leaves the board.
    void newUnit(Socket& socket, uint64_t now) {
        socket.failure.clear();
        socket.failedAt.clear();
        setState(socket, State::Queued, now);
    }

    // A child that refused the command line this station gave it: no unit
    // can be updated so, and watching ends with status 2, said on the board
    // and at the end.
    void refuse(Socket& socket, const UnitRecord& unit) {
        const std::string message =
            unit.message.empty() ? "exit status " + std::to_string(unit.status) : unit.message;
        if (refused_.empty()) {
            refused_ = socket.label;
            refusal_ = message;
        }
        socket.failure = "refused its command line: " + message;
        socket.failedAt = timeOfDay();
        board_.note(socket.label, "the tool's own run refused its command line: " + message);
        changed_ = true;
    }

    // An update's end: its record on the disk before anything else happens
    // on that socket.
    void endUpdate(Socket& socket, const Json& result) {
        socket.busy = false;
        UnitRecord& unit = socket.child.unit;
        const uint64_t now = platform().nowMs();
        units::completeRecord(unit, socket.child.process, result,
                              [&](const Json& ended) { unitEvent(unit, ended); });
        if (!units::wasAttempted(unit)) {
            // Taken by another program since the probe: nothing was sent, so
            // no attempt; the socket waits for its port again.
            board_.note(socket.label, "the port is held by another program");
            socket.held = true;
            setState(socket, State::Waiting, now);
            socket.nextProbeMs = now + kProbeEveryMs;
            return;
        }
        State state = State::Failed;
        if (unit.cause == failureKindName(FailureKind::AlreadyCurrent)) {
            state = State::Skipped;
            ++skipped_;
        } else if (unit.status == EXIT_STATUS_SUCCESS) {
            state = State::Done;
            ++updated_;
        } else {
            ++failed_;
            cutShort_ = cutShort_ || unit.status == EXIT_STATUS_INTERRUPTED;
            socket.failure = units::failureInWords(unit);
            // The socket's line names its port already: the cause has the room.
            const std::string device = tessaril::printableText(unit.device) + ": ";
            if (!unit.device.empty() && socket.failure.rfind(device, 0) == 0) {
                socket.failure.erase(0, device.size());
            }
            socket.failedAt = timeOfDay();
            std::string words = units::variantOf(unit);
            if (!unit.adapter.serialNumber.empty()) {
                words += ", adapter " + tessaril::printableText(unit.adapter.serialNumber);
            }
            failures_.push_back({socket.label, words,
                                 units::failureInWords(unit) + " (" + socket.failedAt + ")",
                                 folder_ + "/" + units::consoleLogName(unit.label)});
        }
        const Json record = units::recordAttempt(options_.logDir, unit, context_);
        if (records_) {
            records_->wake();  // durable now, if it was written: it may go
        }
        if (feed_ != nullptr) {
            dayYield_.add(record);
        }
        if (options_.unit.json || feed_ != nullptr) {
            // The envelope's `port` names the attempt, as in the unit's other
            // events; the record's port is its `device` there, in its place.
            Json event;
            for (const auto& [field, value] : record.items()) {
                event[field == "port" ? "device" : field] = value;
            }
            if (options_.unit.json) {
                report::writeJsonLine(report::kEventAttempt, board_.seconds(), event, unit.label);
            }
            if (feed_ != nullptr) {
                toBoard(report::kEventAttempt, event, unit.label);
            }
        }
        socket.last = unit;
        setState(socket, state, now);
        socket.silentProbes = 0;
        socket.nextProbeMs = now + kAttemptedProbeEveryMs;
        if (unit.status == EXIT_STATUS_USAGE) {
            refuse(socket, unit);
        }
    }

    // The first Ctrl-C while units are being updated, once on the operator's
    // screen: their children's own warning goes to their logs.
    void warnOfFirstInterruption(int interruptions) {
        const bool updating = std::any_of(sockets_.begin(), sockets_.end(),
                                          [](const Socket& s) { return s.busy && !s.child.probe; });
        if (interruptionsSeen_ == 0 && interruptions == 1 && updating &&
            !tessaril::terminationRequested()) {
            board_.message(
                "Ctrl-C: watching ends once the updates under way have ended; a unit in the "
                "middle of a transfer goes on to its end, as stopping it would leave a partial "
                "image. Press Ctrl-C again to stop them now.");
            changed_ = true;
        }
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
        board_.event(unit.label, event);
        if (feed_ != nullptr) {
            const std::string name =
                event.contains(report::kFieldEvent) && event.at(report::kFieldEvent).is_string()
                    ? event.at(report::kFieldEvent).get<std::string>()
                    : std::string("?");
            toBoard(name, event, unit.label);
        }
    }

    // An event as --json writes it, with its port, to the board.
    void toBoard(const std::string& name, const Json& fields, const std::string& label) {
        feed_->publishEvent(
            Json::parse(report::jsonLine(name, board_.seconds(), fields, label), nullptr, false));
    }

    // The board's state, when something changed since it was last given,
    // and every second for the durations.
    void publish(bool running) {
        if (feed_ == nullptr) {
            return;
        }
        const uint64_t now = platform().nowMs();
        if (running && !changed_ && now - publishedMs_ < kRedrawMs) {
            return;
        }
        publishedMs_ = now;
        units::BoardTotals totals;
        totals.context = context_;
        totals.running = running;
        totals.updated = updated_;
        totals.failed = failed_;
        totals.skipped = skipped_;
        totals.runMs = now - startMs_;
        units::RecordsStatus records;
        if (records_) {
            records = records_->status();
            totals.records = &records;
        }
        std::vector<units::BoardSocket> tiles;
        for (const Socket& socket : sockets_) {
            tiles.push_back(tileOf(socket, now));
        }
        feed_->publishState(units::boardState(totals, tiles, dayYield_));
    }

    static const char* boardStateName(State state) {
        switch (state) {
            case State::Absent:
                return "absent";
            case State::Waiting:
            case State::Queued:
                return "waiting";
            case State::Probing:
                return "probing";
            case State::Updating:
                return "updating";
            case State::Done:
                return "done";
            case State::Failed:
                return "failed";
            case State::Skipped:
                return "skipped";
        }
        return "waiting";
    }

    static units::BoardSocket tileOf(const Socket& socket, uint64_t now) {
        units::BoardSocket tile;
        tile.name = socket.label;
        tile.adapterSerial = socket.identity.serialNumber;
        tile.adapterLocation = socket.identity.location;
        tile.state = boardStateName(socket.state);
        tile.elapsedMs = now - socket.sinceMs;
        // While updating, the unit under way; else the socket's last.
        const bool updating = socket.state == State::Updating && socket.busy && !socket.child.probe;
        const UnitRecord& unit = updating ? socket.child.unit : socket.last;
        if (updating) {
            tile.phase = unit.phase;
            tile.percent = unit.percent;
        }
        if (!unit.role.empty()) {
            tile.variant = units::variantOf(unit);
        }
        tile.firmwareBefore = unit.firmwareBefore;
        tile.firmwareAfter = unit.firmwareAfter;
        if (socket.state == State::Failed) {
            tile.causeText =
                socket.failure.empty() ? units::failureInWords(socket.last) : socket.failure;
        }
        // Where its adapter is, or was when it last had one: an unplugged
        // socket keeps its bar.
        tile.yieldKey =
            units::yieldKeyOf(socket.identity.location.empty() ? socket.last.adapter.location
                                                               : socket.identity.location,
                              socket.last.device.empty() ? socket.port : socket.last.device);
        return tile;
    }

    // The records' backlog: its warnings once, its changes as lines or events.
    void tellRecords(uint64_t now) {
        if (!records_) {
            return;
        }
        for (const std::string& warning : records_->takeWarnings()) {
            board_.message(warning);
        }
        if (board_.records(records_->status(), now)) {
            changed_ = true;
        }
    }

    std::string stateWords(const Socket& socket) const {
        // A failure stays in view until the next unit arrives.
        const std::string failed =
            socket.failure.empty() ? std::string()
                                   : "failed at " + socket.failedAt + ": " + socket.failure + "; ";
        const std::string held = "port held by another program (another station?)";
        switch (socket.state) {
            case State::Absent:
                return failed + (socket.note.empty() ? "waiting (no adapter)"
                                                     : "waiting (" + socket.note + ")");
            case State::Waiting:
                return failed + (socket.held ? held : "waiting");
            case State::Probing:
                return failed + (socket.held ? held : "probing");
            case State::Queued:
                return "unit found, waiting for a free job";
            case State::Updating:
                return units::updatingWords(socket.child.unit);
            case State::Done:
                return socket.held ? "done; now " + held : "done";
            case State::Failed:
                if (socket.failure.empty()) {
                    return "failed: " + units::failureInWords(socket.last);
                }
                return failed + (socket.held ? "now " + held : "unit still there");
            case State::Skipped:
                return socket.held ? "skipped (already current); now " + held
                                   : "skipped (already current)";
        }
        return "";
    }

    // On a terminal: one line per socket and the totals, redrawn in place when
    // something changed, and every second for the durations.
    void redraw(bool last) {
        const uint64_t now = platform().nowMs();
        if (!board_.due(now, kRedrawMs, last || changed_)) {
            return;
        }
        changed_ = false;
        std::vector<std::string> lines;
        for (const Socket& socket : sockets_) {
            lines.push_back(units::socketLine(socket.label, socket.identity, stateWords(socket),
                                              now - socket.sinceMs));
        }
        lines.push_back(units::totalsLine(updated_, failed_, skipped_, now - startMs_));
        if (records_) {
            lines.push_back(units::recordsInWords(records_->status()));
        }
        board_.draw(lines, now);
    }

    int finish() {
        const int status = cutShort_           ? EXIT_STATUS_INTERRUPTED
                           : !refused_.empty() ? EXIT_STATUS_USAGE
                           : failed_ > 0       ? EXIT_STATUS_SOME_UNITS_FAILED
                                               : EXIT_STATUS_SUCCESS;
        const uint64_t now = platform().nowMs();
        console_printf("\r\nWatching ended. %s.\r\n",
                       units::totalsLine(updated_, failed_, skipped_, now - startMs_).c_str());
        // Whole, as the board had to cut them: socket, unit, cause, its log.
        if (!failures_.empty()) {
            console_printf("Failures:\r\n");
        }
        for (const FailureLine& failure : failures_) {
            console_printf("  %s: %s: %s; console log %s\r\n", failure.socket.c_str(),
                           failure.unit.c_str(), failure.cause.c_str(), failure.log.c_str());
        }
        if (!refused_.empty()) {
            console_printf(
                "ERROR: the tool's own run on %s refused its command line (%s): no unit can be "
                "updated so. Correct the options (or the settings file) and start the station "
                "again.\r\n",
                refused_.c_str(), refusal_.c_str());
        }
        if (records_) {
            units::tellRecordsAtEnd(*records_, options_.logDir, board_);
        }
        if (options_.unit.json) {
            Json summary;
            summary[report::kFieldStatus] = status;
            summary[report::kFieldSeconds] = static_cast<double>(now - startMs_) / 1000.0;
            summary[report::kFieldUpdated] = updated_;
            summary[report::kFieldFailed] = failed_;
            summary[report::kFieldSkipped] = skipped_;
            report::writeJsonLine(report::kEventSummary, board_.seconds(), summary);
        }
        changed_ = true;
        publish(false);
        return status;
    }

    const UnitsRunOptions& options_;
    std::string folder_;  // the run's own: its children's traces and console logs
    units::Board board_;
    uint64_t startMs_;
    units::AttemptContext context_;  // in each record
    std::vector<Socket> sockets_;
    std::vector<std::string> labels_;
    std::vector<std::string> attemptLabels_;
    uint64_t nextListMs_ = 0;
    uint64_t lastStartMs_ = 0;
    bool startedAny_ = false;
    int interruptionsSeen_ = 0;
    units::StopGrace grace_;
    int updated_ = 0;
    int failed_ = 0;
    int skipped_ = 0;
    bool cutShort_ = false;
    std::vector<FailureLine> failures_;
    // A child's usage error: its socket and its words. Watching ends.
    std::string refused_;
    std::string refusal_;
    bool changed_ = true;
    std::unique_ptr<units::RecordsForwarder> records_;
    units::BoardFeed* feed_;  // null without --board
    units::DayYield dayYield_;
    uint64_t publishedMs_ = 0;
};

// The board served over HTTP.
class ServedBoard : public units::BoardFeed {
  public:
    explicit ServedBoard(units::BoardServer& server) : server_(server) {}
    void publishState(const Json& state) override { server_.publishState(state); }
    void publishEvent(const Json& event) override { server_.publishEvent(event); }

  private:
    units::BoardServer& server_;
};

}  // namespace

namespace {
units::BoardFeed* gBoardInstead = nullptr;
}  // namespace

void units::feedBoardInstead(BoardFeed* feed) {
    gBoardInstead = feed;
}

int runStation(const UnitsRunOptions& options) {
    units::BoardFeed* board = options.board.empty() ? nullptr : gBoardInstead;
    const bool json = options.unit.json;
    const bool terminal = platform().consoleIsTerminal(tessaril::ConsoleStream::Output);
    Report_Begin(json, terminal ? ProgressStyle::InPlace : ProgressStyle::Lines);
    platform().watchInterruptions();
    const uint64_t startMs = platform().nowMs();
    std::string problem;
    // The board listens before a unit is touched: a port it cannot have
    // refuses the station as a wrong option does.
    std::unique_ptr<units::BoardServer> server;
    std::unique_ptr<ServedBoard> served;
    if (board == nullptr && !options.board.empty()) {
        const units::BoardAddress address = units::parseBoardAddress(options.board, problem);
        if (problem.empty()) {
            server = std::make_unique<units::BoardServer>(address.address, address.port);
            problem = server->start();
            if (!problem.empty()) {
                problem = "--board: " + problem;
            }
        }
        if (!problem.empty()) {
            console_printf("ERROR: %s.\r\n", problem.c_str());
            if (json) {
                Report_Result(EXIT_STATUS_USAGE, problem, FailureCause{});
            }
            Report_End();
            return EXIT_STATUS_USAGE;
        }
        // Its port too when the system chose it (--board 0).
        console_printf("The board: %s\r\n", server->url().c_str());
        if (!units::isLoopbackAddress(address.address)) {
            console_printf("%s\r\n",
                           units::boardVisibleWarning(address.address, server->port()).c_str());
        }
        const std::string logDir = options.logDir;
        server->setAttemptsSource([logDir](const std::string& since, size_t limit) {
            return units::journalAttempts(logDir, since, limit);
        });
        served = std::make_unique<ServedBoard>(*server);
        board = served.get();
    }
    const std::string folder = units::makeRunFolder(options.logDir, problem);
    if (folder.empty()) {
        console_printf("ERROR: %s.\r\n", problem.c_str());
        if (json) {
            Report_Result(EXIT_STATUS_USAGE, problem, FailureCause{});
        }
        Report_End();
        return EXIT_STATUS_USAGE;
    }
    // Two selectors may name one adapter (usb-sn: and usb-path:): its unit
    // would be attempted twice. Refused as a run of several units refuses it,
    // once the adapters plugged now are known.
    std::vector<units::NamedPort> ports = options.ports;
    const std::vector<tessaril::PortStatus> listing = platform().listPorts();
    for (units::NamedPort& port : ports) {
        if (port.bySelector) {
            units::resolveSelector(port, listing);
        }
    }
    const std::string same = units::samePortTwice(ports);
    if (!same.empty()) {
        console_printf("ERROR: %s.\r\n", same.c_str());
        if (json) {
            Report_Result(EXIT_STATUS_USAGE, same, FailureCause{});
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
    const int status = Station(options, folder, terminal, startMs, board).run();
    if (server) {
        server->stop();
    }
    Report_End();
    return status;
}
