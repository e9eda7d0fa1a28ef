#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "ComPortAPI.h"
#include "report/Console.h"
#include "report/Report.h"
#include "TessarilFwUpgrade.h"
#include "report/Trace.h"
#include "platform/Platform.h"

#ifndef TESSARIL_TOOL_VERSION
#define TESSARIL_TOOL_VERSION "unknown"
#endif

namespace {

// The one table of exit statuses, as --help and README show it.
constexpr const char* kExitStatuses =
    "\nExit status:\n"
    "  0    updated, and the unit's start-up text was seen after the upload (--port: and\n"
    "       the unit reports the firmware version uploaded)\n"
    "  1    the update failed (the last lines say at which step; the unit may hold a\n"
    "       partial image)\n"
    "  2    usage error\n"
    "  3    both images were sent and acknowledged, but the unit's start-up was not seen\n"
    "  4    (--port) the unit restarted, but reports another firmware version than the one\n"
    "       uploaded, or none that can be read\n"
    "  5    (several units) at least one unit did not end with 0: the summary says which\n"
    "       and why\n"
    "  130  interrupted by the operator (Ctrl-C)\n"
    "  255  the port could not be opened or configured, or the rate could not be applied\n";

// A baud rate as the operator writes it: digits only, a positive rate that fits
// the port's settings record.
std::string checkBaudRate(const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 10 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoll(text) < 1 || std::stoll(text) > 0x7FFFFFFF) {
        return console_excerpt(text) +
               " is not a baud rate; give a positive number such as 115200 or 9600";
    }
    return "";
}

struct Options {
    bool help = false;
    std::vector<std::string> ports;
    bool allPorts = false;
    int jobs = 0;
    std::string logDir;
    bool probeOnly = false;
    int baud = 0;
    bool listPorts = false;
    bool images = false;
    bool webPackage = false;
    bool version = false;
    bool fast = false;
    bool json = false;
    std::string trace;
};

void print(const std::string& text) {
    console_printf("%s", text.c_str());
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

int usageError(const CLI::App& app, const std::string& problem, bool json) {
    if (json) {
        Report_Begin(true, ProgressStyle::Lines);
    }
    print("TessarilFwUpgrade: " + problem + "\n\n" + app.help());
    if (json) {
        Report_Result(EXIT_STATUS_USAGE, problem, FailureCause{});
        Report_End();
    }
    return EXIT_STATUS_USAGE;
}

// Declares every option of the command line on `app`, bound to `options`.
void declareOptions(CLI::App& app, Options& options) {
    app.set_help_flag();  // help is printed by us, so its exit status is ours too
    app.footer(kExitStatuses);
    app.add_flag("-h,--help", options.help, "Print this help and exit");
    auto* port = app.add_option("--port", options.ports,
                                "Update the unit on PORT, a COM number or a device path, "
                                "without prompts; give it again for more units, updated at "
                                "once")
                     ->type_name("PORT")
                     ->allow_extra_args(false);
    auto* allPorts = app.add_flag("--all-ports", options.allPorts,
                                  "Update the unit on every free port on which one answers (the "
                                  "ports probed side by side), all at once")
                         ->excludes(port);
    app.add_option("--jobs", options.jobs,
                   "With several units: update at most N at once (default: all)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    app.add_option("--log-dir", options.logDir,
                   "Keep each unit's console text (<port>-console.log) and trace "
                   "(<port>-serial.trace), and "
                   "summary.json, in DIR")
        ->type_name("DIR");
    app.add_flag("--probe-only", options.probeOnly)->group("")->needs(port);
    app.add_option("--baud", options.baud,
                   "Baud rate of the unit's console on --port (default: try 115200, 9600, 57600, "
                   "4800, 2400, 1200)")
        ->needs(port)
        ->excludes(allPorts)
        ->check(CLI::Validator(checkBaudRate, "RATE", "baud rate"));
    app.add_flag("--fast", options.fast,
                 "With --port: end every wait as soon as the unit's answer is complete (the "
                 "usual windows become limits), and the restart wait once the unit's start-up "
                 "text has come. Risk: a unit that answers before it is really ready is hurried");
    app.add_flag("--json", options.json,
                 "With --port: write the run's events on standard output, one JSON object per "
                 "line (docs/json-events.md); the messages go to standard error");
    app.add_option("--trace", options.trace,
                   "With --port: write every byte exchanged with the unit, with its time, to "
                   "FILE (docs/trace.md)")
        ->type_name("FILE")
        ->needs(port);
    app.add_flag("--list-ports", options.listPorts,
                 "List the serial ports this machine has and whether each is free");
    app.add_flag("--images", options.images,
                 "Assemble the embedded images and print index, file, text length, flat length, "
                 "checksum");
    app.add_flag("--web-package", options.webPackage,
                 "Write the web upload package " FIRMWARE_FILE_NAME_FOR_WEB
                 " in the current directory");
    app.add_flag("--version", options.version,
                 "Print the tool's version and the firmware version it uploads");
}

// Several units, or their logs kept: one child process per unit.
bool wantsSeveralUnits(const Options& options) {
    return options.allPorts || options.ports.size() > 1 || !options.logDir.empty() ||
           options.jobs != 0;
}

// What is wrong with the combination of options given; empty when nothing.
std::string problemWithCombination(const Options& options) {
    const bool update = !options.ports.empty() || options.allPorts;
    const int actions = (update ? 1 : 0) + (options.listPorts ? 1 : 0) + (options.images ? 1 : 0) +
                        (options.webPackage ? 1 : 0) + (options.version ? 1 : 0);
    if (actions != 1) {
        return "give exactly one of --port, --all-ports, --list-ports, --images, "
               "--web-package, --version";
    }
    if (!update && (options.fast || options.json || options.jobs != 0 || !options.logDir.empty())) {
        return "--fast, --json, --jobs and --log-dir go with --port or --all-ports";
    }
    if (wantsSeveralUnits(options) && (!options.trace.empty() || options.probeOnly)) {
        return "--trace goes with one --port; with several units, --log-dir keeps a trace of each";
    }
    return "";
}

// The update on one port, its trace installed as the port's watcher.
int runOnePort(const CLI::App& app, const Options& options) {
    const int comNumber = tessaril::platform().portNumberForDevice(options.ports.front());
    if (!options.trace.empty() && !Trace_Open(options.trace)) {
        return usageError(app, "--trace " + options.trace + ": the file cannot be written",
                          options.json);
    }
    if (Trace_IsOn()) {
        ComPortAPI_SetObserver(&Trace_PortObserver());
    }
    PortRunOptions run;
    run.baudRate = options.baud;
    run.fast = options.fast;
    run.json = options.json;
    run.probeOnly = options.probeOnly;
    const int status = runUpdateOnPort(comNumber, run);
    ComPortAPI_SetObserver(nullptr);
    Trace_Close();
    return status;
}

// Runs what a valid command line asks for.
int dispatch(const CLI::App& app, const Options& options) {
    if (options.version) {
        print(std::string("TessarilFwUpgrade ") + TESSARIL_TOOL_VERSION +
              "\nFirmware version uploaded: " FIRMWARE_VERSION_TO_UPLOAD "\n");
        return EXIT_STATUS_SUCCESS;
    }
    if (options.listPorts) {
        return runPortListing();
    }
    if (options.images) {
        return runImageListing();
    }
    if (options.webPackage) {
        return runWebPackage();
    }
    for (const std::string& given : options.ports) {
        if (tessaril::platform().portNumberForDevice(given) <= 0) {
            return usageError(
                app, "--port " + given + ": not a COM number nor a serial device of this machine",
                options.json);
        }
    }
    if (wantsSeveralUnits(options)) {
        UnitsRunOptions units;
        units.ports = options.ports;
        units.allPorts = options.allPorts;
        units.jobs = options.jobs;
        units.logDir = options.logDir;
        units.baudRate = options.baud;
        units.fast = options.fast;
        units.json = options.json;
        return runUpdateOnUnits(units);
    }
    return runOnePort(app, options);
}

}  // namespace

int runCommandLine(int argc, char** argv) {
    if (argc <= 1) {
        return runInteractiveUpdate();
    }
    CLI::App app{
        "Updates the programmable logic and the firmware of a 6G-SDI extender unit over a serial "
        "port.\nWith no option: finds the unit on COM1 to COM32 (or asks for the port and baud "
        "rate) and updates it.",
        "TessarilFwUpgrade"};
    Options options;
    declareOptions(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return usageError(app, error.what(), asksForJson(argc, argv));
    }
    if (options.help) {
        print(app.help());
        return EXIT_STATUS_SUCCESS;
    }
    const std::string problem = problemWithCombination(options);
    if (!problem.empty()) {
        return usageError(app, problem, options.json);
    }
    return dispatch(app, options);
}
