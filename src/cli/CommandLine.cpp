// SPDX-License-Identifier: Apache-2.0
// The tool's entry: no argument runs the interactive update; options run what
// they name, on the ports they name.

#include "cli/CommandLine.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "cli/Options.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "report/Console.h"
#include "report/Report.h"
#include "report/Trace.h"
#include "units/PortNames.h"
#include "units/Units.h"
#include "units/Yield.h"

#ifndef TESSARIL_TOOL_VERSION
#define TESSARIL_TOOL_VERSION "unknown"
#endif

namespace {

using cli::Options;
using units::NamedPort;

// How often a port waited for is looked for.
constexpr uint32_t kPortLookMs = 250;

void print(const std::string& text) {
    console_printf("%s", text.c_str());
}

void printError(const std::string& text) {
    tessaril::platform().writeConsoleError(text.data(), text.size());
}

// A usage error quotes at most this much of any one word: a value pasted by
// mistake (a whole file) is not echoed back whole.
constexpr size_t kLongestWord = 80;

std::string shortenedWords(const std::string& text) {
    std::string out;
    size_t word = 0;
    for (const char c : text) {
        word = c == ' ' ? 0 : word + 1;
        if (word <= kLongestWord) {
            out += c;
        } else if (word == kLongestWord + 1) {
            out += "...";
        }
    }
    return out;
}

// With --json on the command line, standard output belongs to the events even
// when the command line is wrong: the usage goes to standard error, and one
// result event says what was wrong.
bool asksForJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") {
            return true;
        }
    }
    return false;
}

// A usage error is one line and the way to the help, on standard error: the
// whole help would scroll the line itself off a small console.
int usageError(const cli::OptionTable& table, const std::string& problem, bool json) {
    const std::string line = shortenedWords(table.withSettingsPlaces(problem));
    if (json) {
        Report_Begin(true, ProgressStyle::Lines);
    }
    // A value may come from a settings file: shown, never obeyed.
    printError("TessarilFwUpgrade: " + tessaril::printableText(line) + "\nTry --help.\n");
    if (json) {
        Report_Result(EXIT_STATUS_USAGE, line, FailureCause{});
        Report_End();
    }
    return EXIT_STATUS_USAGE;
}

// A selection that names more than one port: the ports it matched, status 2,
// and with --json the result that says so. The usage text would bury the list.
int refuseSelection(const std::string& problem, bool json) {
    Report_Begin(json, ProgressStyle::Lines);
    // What the search found, beside the "matches no port" of a port not
    // there: the run's own text, not a slip on the command line.
    print("TessarilFwUpgrade: " + tessaril::printableLines(problem));
    if (json) {
        Report_Result(EXIT_STATUS_USAGE, problem.substr(0, problem.find('\n')), FailureCause{});
    }
    Report_End();
    return EXIT_STATUS_USAGE;
}

// Every port of `ports` there, waited for up to --wait-port seconds: status 0.
// Else a port that is not there cannot be opened (255), each such port named
// on a line of its own, or the operator stopped the wait (130); with --json
// the run's events say so too.
int awaitPorts(std::vector<NamedPort>& ports, const Options& options) {
    std::vector<NamedPort*> missing = units::portsNotThere(ports);
    if (missing.empty() || !units::ambiguousSelector(ports).empty()) {
        return EXIT_STATUS_SUCCESS;  // an ambiguous selector is refused by the caller
    }
    tessaril::Platform& machine = tessaril::platform();
    Report_Begin(options.run.unit.json, ProgressStyle::Lines);
    const uint64_t waitMs = static_cast<uint64_t>(options.waitPortSeconds) * 1000U;
    if (waitMs > 0) {
        machine.watchInterruptions();
        console_printf("Waiting up to %d s for %s ...\n", options.waitPortSeconds,
                       missing.front()->device().c_str());
        const uint64_t startMs = machine.nowMs();
        while (!missing.empty() && !tessaril::stopRequested()) {
            const uint64_t elapsedMs = machine.nowMs() - startMs;
            if (elapsedMs >= waitMs) {
                break;
            }
            machine.sleepMs(
                static_cast<uint32_t>(std::min<uint64_t>(kPortLookMs, waitMs - elapsedMs)));
            missing = units::portsNotThere(ports);
            if (!units::ambiguousSelector(ports).empty()) {
                Report_End();
                return EXIT_STATUS_SUCCESS;  // refused by the caller
            }
        }
        if (missing.empty()) {
            Report_End();
            return EXIT_STATUS_SUCCESS;
        }
    }
    FailureCause cause;
    cause.device = missing.front()->device();
    int status = EXIT_STATUS_PORT_FAILED;
    std::string message;
    if (tessaril::stopRequested()) {
        status = EXIT_STATUS_INTERRUPTED;
        cause.kind = FailureKind::Interrupted;
        cause.step = "waiting for the port";
        message = "stopped by the operator while waiting for " + cause.device;
        console_printf("%s\n", message.c_str());
    } else {
        cause.kind = FailureKind::Absent;
        cause.step = "looking for the unit";
        for (const NamedPort* port : missing) {
            if (port->bySelector) {
                console_printf("%s; the ports considered:\n%s", port->words().c_str(),
                               units::portsInWords(port->considered).c_str());
            } else {
                console_printf("%s; --list-ports shows the ports there are\n",
                               port->words().c_str());
            }
        }
        message = missing.front()->words();
    }
    cause.text = message;
    Report_Start(options.run.unit.fast);
    Report_Result(status, message, cause);
    Report_End();
    return status;
}

// The update on one port, its trace installed as the port's watcher.
int runOnePort(const cli::OptionTable& table, const Options& options, const NamedPort& port) {
    std::string reason;
    bool writeRefused = false;
    if (!options.trace.empty() && !Trace_Open(options.trace, &reason, &writeRefused)) {
        if (!writeRefused) {
            return usageError(table, "--trace " + options.trace + ": " + reason,
                              options.run.unit.json);
        }
        // The system refused the file (a full disk, a folder gone read-only):
        // no slip of the operator's, and the run fails with that cause.
        FailureCause cause;
        cause.kind = FailureKind::Other;
        cause.step = "opening the trace";
        cause.detail = options.trace;
        const std::string words = reason.rfind("the file ", 0) == 0 ? reason.substr(9) : reason;
        const std::string message = "the trace " + options.trace + " " + words;
        Report_Begin(options.run.unit.json, ProgressStyle::Lines);
        printError("ERROR: " + tessaril::printableText(message) + "\n");
        Report_Result(EXIT_STATUS_UPDATE_FAILED, message, cause);
        Report_End();
        return EXIT_STATUS_UPDATE_FAILED;
    }
    if (Trace_IsOn()) {
        ComPortAPI_SetObserver(&Trace_PortObserver());
    }
    // Asked of the system without opening any port: a several-unit run's
    // child never touches its siblings' ports.
    Report_SetAdapter(port.bySelector ? port.adapter()
                                      : tessaril::platform().portIdentity(port.number));
    PortRunOptions run = options.run.unit;
    run.portName = port.device();  // its messages name the port as it was given
    const int status = runUpdateOnPort(port.number, run);
    ComPortAPI_SetObserver(nullptr);
    Trace_Close();
    return status;
}

// Runs what a valid command line asks for.
int dispatch(const cli::OptionTable& table, Options& options) {
    if (options.version) {
        print(std::string("TessarilFwUpgrade ") + TESSARIL_TOOL_VERSION +
              "\nFirmware version uploaded: " FIRMWARE_VERSION_TO_UPLOAD "\n");
        return EXIT_STATUS_SUCCESS;
    }
    if (options.listPorts) {
        return runPortListing(options.run.unit.json);
    }
    if (options.images) {
        return runImageListing();
    }
    if (options.webPackage) {
        return runWebPackage();
    }
    if (!options.yield.sources.empty()) {
        options.yield.station = options.run.station;
        options.yield.workOrder = options.run.workOrder;
        options.yield.json = options.run.unit.json;
        std::string problem;
        const int status = units::runYield(options.yield, problem);
        return problem.empty() ? status : usageError(table, problem, options.run.unit.json);
    }
    std::vector<NamedPort>& ports = options.run.ports;
    for (const std::string& given : options.ports) {
        std::string problem;
        ports.push_back(units::namePort(given, problem));
        if (!problem.empty()) {
            return usageError(table, "--port " + problem, options.run.unit.json);
        }
        if (!ports.back().isPortName()) {
            return usageError(
                table, "--port " + given + ": not a COM number nor a serial device of this machine",
                options.run.unit.json);
        }
    }
    std::string same = units::samePortTwice(ports);
    if (!same.empty()) {
        return usageError(table, same, options.run.unit.json);
    }
    if (options.run.watch) {
        // A unit put back on the fixture by mistake is not flashed again.
        options.run.unit.skipCurrent = !options.noSkipCurrent;
        return runStation(options.run);
    }
    const int waited = awaitPorts(ports, options);
    if (waited != EXIT_STATUS_SUCCESS) {
        return waited;
    }
    const std::string ambiguous = units::ambiguousSelector(ports);
    if (!ambiguous.empty()) {
        return refuseSelection(ambiguous, options.run.unit.json);
    }
    // Again once selectors are resolved: a selector and a device may name one port.
    same = units::samePortTwice(ports);
    if (!same.empty()) {
        return usageError(table, same, options.run.unit.json);
    }
    if (wantsSeveralUnits(options)) {
        return runUpdateOnUnits(options.run);
    }
    return runOnePort(table, options, ports.front());
}

}  // namespace

int runCommandLine(int argc, char** argv) {
    if (argc <= 1) {
        return runInteractiveUpdate();
    }
    Options options;
    cli::OptionTable table(options);
    std::string problem = table.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!problem.empty()) {
        return usageError(table, problem, asksForJson(argc, argv));
    }
    if (options.help) {
        print(table.help());
        return EXIT_STATUS_SUCCESS;
    }
    // Said, as a file named by no argument of this run may make it a station.
    printError(table.settingsNote());
    problem = cli::problemWithOptions(options);
    if (!problem.empty()) {
        return usageError(table, problem, options.run.unit.json);
    }
    return dispatch(table, options);
}
