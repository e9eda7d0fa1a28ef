// SPDX-License-Identifier: Apache-2.0
#include "cli/CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "report/Console.h"
#include "report/Report.h"
#include "report/Trace.h"
#include "units/PortSelectors.h"

#ifndef TESSARIL_TOOL_VERSION
#define TESSARIL_TOOL_VERSION "unknown"
#endif

#define CONFIG_ENVIRONMENT_VARIABLE "TESSARIL_CONFIG"

namespace {

// A station's settings, as --help and the manual page show them.
constexpr const char* kConfigExample =
    "\nExample settings file (--config station.toml):\n"
    "  watch = true\n"
    "  station = \"line-3\"\n"
    "  port = [\"usb-path:1-1.1:1.0\", \"usb-path:1-1.2:1.0\"]\n"
    "  log-dir = \"/var/log/tessaril\"\n"
    "  fast = true\n"
    "  jobs = 2\n"
    "  retries = 1\n";

// The one table of exit statuses, as --help and README show it.
constexpr const char* kExitStatuses =
    "\nExit status:\n"
    "  0    updated, and the unit's start-up text was seen after the upload (--port:\n"
    "       and the unit reports the firmware version uploaded)\n"
    "  1    the update failed (the last lines say at which step; the unit may hold a\n"
    "       partial image)\n"
    "  2    usage error\n"
    "  3    both images were sent and acknowledged, but the unit's start-up was not\n"
    "       seen\n"
    "  4    (--port) the unit restarted, but reports another firmware version than\n"
    "       the one uploaded, or none that can be read\n"
    "  5    (several units) at least one unit did not end with 0: the summary says\n"
    "       which and why; --watch: at least one attempt failed\n"
    "  130  interrupted by the operator (Ctrl-C) or a supervisor (SIGTERM); several\n"
    "       units: a unit was cut short by it; --watch: an update was cut short\n"
    "  255  the port could not be opened or configured, or the rate could not be\n"
    "       applied\n";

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

// --jobs: more children at once than this only crowds the machine.
constexpr int kMostJobs = 64;
// --retries: a unit that fails more often than this is not one a retry helps.
constexpr int kMostRetries = 10;
// --wait-port: long enough for any adapter to show up; the bound keeps a wait
// given by mistake from holding a script for ever.
constexpr int kLongestPortWaitSeconds = 3600;
// How often a port waited for is looked for.
constexpr uint32_t kPortLookMs = 250;

// `text` as a whole number from `low` to `high`, digits only; false when it is none.
bool wholeNumberIn(const std::string& text, int low, int high, int& value) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoi(text);
    return value >= low && value <= high;
}

// The option groups, in the order --help lists them; the manual page documents
// the options under the same headings, in the same order.
constexpr const char* kUpdateGroup = "Update";
constexpr const char* kUnitsGroup = "Several units and station";
constexpr const char* kOutputGroup = "Output and records";
constexpr const char* kPortsGroup = "Ports";
constexpr const char* kOtherGroup = "Other";
constexpr std::array<const char*, 5> kGroupOrder = {kUpdateGroup, kUnitsGroup, kOutputGroup,
                                                    kPortsGroup, kOtherGroup};

// --help reads on a terminal of 80 columns; the descriptions start in this column.
constexpr size_t kHelpWidth = 80;
constexpr size_t kDescriptionColumn = 24;

// `text` with its lines broken at spaces to at most `width` columns; its own
// line breaks stay. A single word longer than that keeps a line of its own.
std::string wrapped(const std::string& text, size_t width) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::istringstream words(text.substr(start, end - start));
        size_t column = 0;
        for (std::string word; words >> word;) {
            if (column > 0 && column + 1 + word.size() > width) {
                out += '\n';
                column = 0;
            } else if (column > 0) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
        }
        if (end == text.size()) {
            return out;
        }
        out += '\n';
        start = end + 1;
    }
}

// CLI11's help, grouped in our order and wrapped at 80 columns. What an option
// needs or excludes is said in its description, in words: CLI11's own notes
// ("Needs: --port") would sit between the option and its description.
class HelpFormatter : public CLI::Formatter {
  public:
    HelpFormatter() { column_width(kDescriptionColumn); }

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode /*mode*/) const override {
        // A group left out of kGroupOrder by mistake still shows, after the others.
        std::vector<std::string> groups(kGroupOrder.begin(), kGroupOrder.end());
        for (const std::string& group : app->get_groups()) {
            if (std::find(groups.begin(), groups.end(), group) == groups.end()) {
                groups.push_back(group);
            }
        }
        std::string help = make_description(app) + make_usage(app, std::move(name));
        for (const std::string& group : groups) {
            const std::vector<const CLI::Option*> options =
                app->get_options([&group](const CLI::Option* option) {
                    return option->get_group() == group && option->nonpositional();
                });
            if (!group.empty() && !options.empty()) {
                help += make_group(group, false, options);
            }
        }
        return help + make_footer(app);
    }

    std::string make_description(const CLI::App* app) const override {
        return wrapped(CLI::Formatter::make_description(app), kHelpWidth);
    }

    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_type_size() == 0) {
            return "";
        }
        const bool repeats = option->get_expected_max() == CLI::detail::expected_max_vector_size;
        return " " + option->get_type_name() + (repeats ? " ..." : "");
    }

    std::string make_option_desc(const CLI::Option* option) const override {
        return wrapped(option->get_description(), kHelpWidth - get_column_width());
    }
};

struct Options {
    std::vector<std::string> ports;
    std::vector<std::string> only;  // --only selectors, as given
    std::string jobsText;           // as given; checked into `jobs`
    std::string waitPortText;       // as given; checked into `waitPortSeconds`
    std::string retriesText;        // as given; checked into `retries`
    std::string logDir;
    std::string station;
    std::string trace;
    long parentProcess = 0;  // set by a several-unit run for its children
    int jobs = 0;
    int waitPortSeconds = 0;
    int retries = 0;
    int baud = 0;
    bool help = false;
    bool allPorts = false;
    bool watch = false;
    bool probeOnly = false;
    uint32_t probeEveryMs = 0;
    bool identify = false;
    bool listPorts = false;
    bool images = false;
    bool webPackage = false;
    bool version = false;
    bool fast = false;
    bool json = false;
    bool skipCurrent = false;
    bool noSkipCurrent = false;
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

// A selection that names more than one port: the ports it matched, status 2,
// and with --json the result that says so. The usage text would bury the list.
int refuseSelection(const std::string& problem, bool json) {
    Report_Begin(json, ProgressStyle::Lines);
    print("TessarilFwUpgrade: " + problem);
    if (json) {
        Report_Result(EXIT_STATUS_USAGE, problem.substr(0, problem.find('\n')), FailureCause{});
    }
    Report_End();
    return EXIT_STATUS_USAGE;
}

// Declares every option of the command line on `app`, bound to `options`.
void declareOptions(CLI::App& app, Options& options) {
    app.set_help_flag();  // help is printed by us, so its exit status is ours too
    app.formatter(std::make_shared<HelpFormatter>());
    app.footer(std::string(kExitStatuses) + kConfigExample);
    app.add_flag("-h,--help", options.help, "Print this help and exit")->group(kOtherGroup);
    auto* port = app.add_option("--port", options.ports,
                                "Update the unit on PORT, a COM number (COM4 or 4, as "
                                "--list-ports numbers them), a device path, or the adapter's "
                                "USB identity: usb-sn:SERIAL (its serial number), "
                                "usb-path:LOCATION (the socket it sits in, as --list-ports "
                                "prints it) or usb-id:VVVV:PPPP (the one adapter with these "
                                "vendor and product ids), without prompts; give it again for "
                                "more units, updated at once")
                     ->type_name("PORT")
                     ->allow_extra_args(false)
                     ->group(kUpdateGroup);
    auto* allPorts = app.add_flag("--all-ports", options.allPorts,
                                  "Update the unit on every free port on which one answers (the "
                                  "ports probed side by side), all at once; not with --port "
                                  "or --baud")
                         ->excludes(port)
                         ->group(kUnitsGroup);
    app.add_option("--only", options.only,
                   "With --all-ports: probe only the ports whose adapter SELECTOR matches "
                   "(usb-sn:, usb-path:, usb-id:; give it again for more); no other port is "
                   "sent a byte")
        ->type_name("SELECTOR")
        ->allow_extra_args(false)
        ->needs(allPorts)
        ->group(kUnitsGroup);
    app.add_flag("--identify", options.identify,
                 "With --port or --all-ports: find and identify each unit and print what an "
                 "update would do (port and adapter, rate, variant, firmware and FPGA versions, "
                 "the images with their length and checksum); nothing else is sent. Status 0 "
                 "when every unit named answered (--all-ports: at least one), else 1")
        ->group(kUpdateGroup);
    app.add_option("--jobs", options.jobsText,
                   "With several units: update at most N at once, 1 to 64 (default: all)")
        ->type_name("N")
        ->group(kUnitsGroup);
    app.add_option("--wait-port", options.waitPortText,
                   "With --port: wait up to SECONDS for the port(s) named to appear, as when "
                   "an adapter has just been plugged in (default: 0, no wait)")
        ->type_name("SECONDS")
        ->needs(port)
        ->group(kPortsGroup);
    app.add_option("--log-dir", options.logDir,
                   "Keep each unit's console text (<port>-console.log) and trace "
                   "(<port>-serial.trace), and "
                   "summary.json, in DIR")
        ->type_name("DIR")
        ->group(kUnitsGroup);
    auto* watch =
        app.add_flag("--watch", options.watch,
                     "With --port (selectors too) or --all-ports, and --log-dir: a station. "
                     "Stay running and update each unit as it is plugged in, once: a port is "
                     "probed every 2 s; after an attempt it is left alone until its unit has gone "
                     "(adapter unplugged, or two probes unanswered). Every attempt is appended to "
                     "DIR/attempts.jsonl and DIR/attempts.csv. Ctrl-C ends; status 0 when no "
                     "attempt failed, 5 when one did, 130 when an update was cut short")
            ->group(kUnitsGroup);
    app.add_option("--station", options.station,
                   "With --watch: the station's NAME in its attempt records (default: the host "
                   "name)")
        ->type_name("NAME")
        ->needs(watch)
        ->group(kUnitsGroup);
    CLI::Option* probeOnly =
        app.add_flag("--probe-only", options.probeOnly)->group("")->needs(port);
    // A station's prober: probes again this often while the line is silent.
    app.add_option("--probe-every", options.probeEveryMs)
        ->group("")
        ->needs(probeOnly)
        ->check(CLI::Range(100U, 60000U));
    app.add_option("--parent", options.parentProcess)->group("")->needs(port);
    app.add_option("--baud", options.baud,
                   "Baud rate of the unit's console on --port (default: try 115200, 9600, 57600, "
                   "4800, 2400, 1200)")
        ->needs(port)
        ->excludes(allPorts)
        ->check(CLI::Validator(checkBaudRate, "", "baud rate"))
        ->type_name("RATE")
        ->group(kUpdateGroup);
    app.add_flag("--fast", options.fast,
                 "With --port: end every wait as soon as the unit's answer is complete (the "
                 "usual windows become limits), and the restart wait once the unit's start-up "
                 "text has come. Risk: a unit that answers before it is really ready is hurried")
        ->group(kUpdateGroup);
    app.add_option("--retries", options.retriesText,
                   "With --port or --all-ports: send a phase again from its upload command, up "
                   "to N times (0 to 10, default 0), when the unit was not ready, refused the "
                   "checksum or did not answer after the data, once a probe shows its console "
                   "answers again. A lost or stalled port, an interruption or an unknown unit is "
                   "never retried")
        ->type_name("N")
        ->group(kUpdateGroup);
    app.add_flag("--skip-current", options.skipCurrent,
                 "With --port or --all-ports: leave a unit that already reports the firmware "
                 "version " FIRMWARE_VERSION_TO_UPLOAD
                 " as it is (status 0, cause already-current). The logic image always goes "
                 "before the firmware, so such a unit has had this release's logic image too")
        ->group(kUpdateGroup);
    // Undoes --skip-current (from a config file, say), and a station's default.
    app.add_flag("--no-skip-current", options.noSkipCurrent,
                 "Update a unit even when it already reports the firmware version carried: "
                 "undoes --skip-current, and --watch's default")
        ->group(kUpdateGroup);
    app.add_flag("--json", options.json,
                 "With --port: write the run's events on standard output, one JSON object per "
                 "line (docs/json-events.md); the messages go to standard error. With "
                 "--list-ports: one \"port\" object per port")
        ->group(kOutputGroup);
    app.add_option("--trace", options.trace,
                   "With --port: write every byte exchanged with the unit, with its time, to "
                   "FILE (docs/trace.md)")
        ->type_name("FILE")
        ->needs(port)
        ->group(kOutputGroup);
    app.add_flag("--list-ports", options.listPorts,
                 "List the serial ports this machine has: COM number, device, whether each is "
                 "free, and for a USB adapter VID:PID, serial number, location (the socket: "
                 "Linux 1-1.3:1.0, hub ports then configuration and interface; Windows its "
                 "location path) and product")
        ->group(kPortsGroup);
    app.add_flag("--images", options.images,
                 "Assemble the embedded images and print index, file, text length, flat length, "
                 "checksum")
        ->group(kOtherGroup);
    app.add_flag("--web-package", options.webPackage,
                 "Write the web upload package " FIRMWARE_FILE_NAME_FOR_WEB
                 " in the current directory")
        ->group(kOtherGroup);
    app.add_flag("--version", options.version,
                 "Print the tool's version and the firmware version it uploads")
        ->group(kOtherGroup);
    app.set_config("--config", "",
                   "Read options from FILE, TOML or INI, one option a line by its long name "
                   "(an example is below); options on the command line win. Default: the file "
                   "the environment variable " CONFIG_ENVIRONMENT_VARIABLE " names")
        ->type_name("FILE")
        ->group(kOtherGroup);
    // A name the file gives that is no option is a mistake, never passed over.
    app.allow_config_extras(CLI::config_extras_mode::error);
}

// Several units, or their logs kept: one child process per unit.
bool wantsSeveralUnits(const Options& options) {
    return options.watch || options.allPorts || options.ports.size() > 1 ||
           !options.logDir.empty() || options.jobs != 0;
}

// What is wrong with the values given that the parser does not check; empty
// when nothing. Sets the numbers the texts give.
std::string problemWithValues(Options& options) {
    if (!options.jobsText.empty() && !wholeNumberIn(options.jobsText, 1, kMostJobs, options.jobs)) {
        return "--jobs takes a whole number from 1 to " + std::to_string(kMostJobs);
    }
    if (!options.waitPortText.empty() &&
        !wholeNumberIn(options.waitPortText, 0, kLongestPortWaitSeconds, options.waitPortSeconds)) {
        return "--wait-port takes a whole number of seconds from 0 to " +
               std::to_string(kLongestPortWaitSeconds);
    }
    if (!options.retriesText.empty() &&
        !wholeNumberIn(options.retriesText, 0, kMostRetries, options.retries)) {
        return "--retries takes a whole number from 0 to " + std::to_string(kMostRetries);
    }
    if (options.noSkipCurrent) {
        options.skipCurrent = false;
    }
    return "";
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
    if (!update &&
        (options.fast || options.jobs != 0 || !options.logDir.empty() || options.identify ||
         options.retries != 0 || options.skipCurrent || (options.json && !options.listPorts))) {
        return "--fast, --json, --jobs, --log-dir, --retries, --skip-current and --identify go "
               "with --port or --all-ports (--json with --list-ports too)";
    }
    if (options.watch && (options.logDir.empty() || options.identify || options.probeOnly)) {
        return options.logDir.empty()
                   ? "--watch needs --log-dir DIR: the station keeps its attempt records there"
                   : "--watch updates units; not with --identify";
    }
    if (options.identify && options.probeOnly) {
        return "--identify and --probe-only do not go together";
    }
    for (const std::string& only : options.only) {
        units::PortSelector selector;
        std::string problem;
        if (!units::parseSelector(only, selector, problem)) {
            return "--only " + problem;
        }
    }
    if (wantsSeveralUnits(options) && (!options.trace.empty() || options.probeOnly)) {
        return "--trace goes with one --port; with several units, --log-dir keeps a trace of each";
    }
    return "";
}

// A port as the operator named it, and the COM number it stands for.
struct NamedPort {
    std::string given;
    bool byNumber = false;    // "COM<n>" in any case, or "<n>": the port --list-ports numbers n
    bool bySelector = false;  // "usb-sn:...": the port its adapter's identity names
    units::PortSelector selector;
    int number = 0;  // 0: names no valid number, or a device that is not there (yet)
    // A selector's ports at its last look: what it was compared with, and
    // which of them it matched (the one it names, when it names one).
    std::vector<tessaril::PortStatus> considered;
    std::vector<tessaril::PortStatus> matched;

    // A COM number in range, a selector, or something that can be a device's
    // path; anything else is a mistake on the command line.
    bool isPortName() const {
        return number > 0 || bySelector ||
               (!byNumber && given.find_first_of("/\\") != std::string::npos);
    }
    // The port in the words of a message: "COM9 does not exist on this PC".
    std::string words() const {
        if (bySelector) {
            return given + " matches no port";
        }
        return byNumber ? "COM" + std::to_string(number) + " does not exist on this PC"
                        : given + " does not exist";
    }
    std::string device() const {
        if (bySelector && matched.size() == 1) {
            // The child finds the port by the name the listing gives, where
            // that name leads back to it; else by its COM number.
            const std::string& device = matched.front().device;
            return !device.empty() && tessaril::platform().portNumberForDevice(device) == number
                       ? device
                       : "COM" + std::to_string(number);
        }
        return byNumber ? "COM" + std::to_string(number) : given;
    }
    // The adapter behind the port, where the listing told it.
    tessaril::PortIdentity identity() const {
        return matched.size() == 1 ? matched.front().identity : tessaril::PortIdentity{};
    }
};

// Looks for the selector's port in `listing`: its number when it matches one
// port, else 0.
void resolveSelector(NamedPort& port, const std::vector<tessaril::PortStatus>& listing) {
    port.considered = listing;
    port.matched = units::portsMatching(port.selector, listing);
    port.number = port.matched.size() == 1 ? port.matched.front().number : 0;
}

// "--port usb-id:0403:6001 matches 2 ports ..." when a selector of `ports`
// names more than one port; empty when none does.
std::string ambiguousSelector(const std::vector<NamedPort>& ports) {
    for (const NamedPort& port : ports) {
        if (port.bySelector && port.matched.size() > 1) {
            return "--port " + port.given + " matches " + std::to_string(port.matched.size()) +
                   " ports; name one by usb-sn: or usb-path::\n" +
                   units::portsInWords(port.matched);
        }
    }
    return "";
}

// The COM number `text` writes as "COM<n>" (any case) or "<n>"; -1 when it is
// written otherwise, 0 when it is so written but no valid COM number.
int writtenComNumber(const std::string& text) {
    std::string digits = text;
    if (text.size() > 3 && std::toupper(static_cast<unsigned char>(text[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(text[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(text[2])) == 'M') {
        digits = text.substr(3);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return tessaril::comNumberFromDigits(digits);
}

// The same numbering on every platform, the one --list-ports prints; a device
// path is the platform's to resolve.
NamedPort namePort(const std::string& given) {
    NamedPort port;
    port.given = given;
    if (units::looksLikeSelector(given)) {
        port.bySelector = true;
        return port;  // parsed and resolved against the listing by the caller
    }
    const int written = writtenComNumber(given);
    port.byNumber = written >= 0;
    port.number = port.byNumber ? written : tessaril::platform().portNumberForDevice(given);
    return port;
}

// True when a port stands behind COM `number` now.
bool portIsThere(int number) {
    const std::string device = tessaril::platform().portDevice(number);
    if (device.empty()) {
        return false;
    }
#if defined(_WIN32)
    // Windows names a device for every number; only an open tells whether a
    // port answers to it. A port held by another program is there all the same.
    const tessaril::PortHandle handle = tessaril::platform().openPort(number);
    if (handle != tessaril::kNoPort) {
        tessaril::platform().closePort(handle);
        return true;
    }
    return tessaril::platform().lastPortError() != tessaril::PortError::Missing;
#else
    // A device listed when the tool started may have been unplugged since.
    std::error_code error;
    return device.front() != '/' || std::filesystem::exists(device, error);
#endif
}

// What a port is on this machine, to tell two names of one port apart from
// two ports: the device with every link resolved, else the COM number.
std::string portIdentity(const NamedPort& port) {
    if (port.number <= 0) {
        return std::filesystem::path(port.given).lexically_normal().string();
    }
    const std::string device = tessaril::platform().portDevice(port.number);
    std::error_code error;
    if (!device.empty() && device.front() == '/') {
        const std::filesystem::path resolved = std::filesystem::canonical(device, error);
        if (!error) {
            return resolved.string();
        }
    }
    return "COM" + std::to_string(port.number);
}

// "--port COM1 and --port /dev/ttyUSB0 name the same port" when two of
// `ports` do; empty when none do. Two runs on one port would fight over it.
std::string samePortTwice(const std::vector<NamedPort>& ports) {
    std::vector<std::string> identities;
    identities.reserve(ports.size());
    for (const NamedPort& port : ports) {
        identities.push_back(portIdentity(port));
    }
    for (size_t later = 1; later < ports.size(); ++later) {
        for (size_t earlier = 0; earlier < later; ++earlier) {
            if (identities[earlier] == identities[later]) {
                return "--port " + ports[earlier].given + " and --port " + ports[later].given +
                       " name the same port";
            }
        }
    }
    return "";
}

// The ports of `ports` that are not there; a device path is resolved again,
// since its device may have appeared.
std::vector<NamedPort*> portsNotThere(std::vector<NamedPort>& ports) {
    std::vector<NamedPort*> missing;
    std::vector<tessaril::PortStatus> listing;
    bool listed = false;
    for (NamedPort& port : ports) {
        if (port.bySelector) {
            if (!listed) {
                listing = tessaril::platform().listPorts();
                listed = true;
            }
            resolveSelector(port, listing);
        } else if (!port.byNumber) {
            port.number = tessaril::platform().portNumberForDevice(port.given);
        }
        if (port.number <= 0 || !portIsThere(port.number)) {
            missing.push_back(&port);
        }
    }
    return missing;
}

// Every port of `ports` there, waited for up to --wait-port seconds: status 0.
// Else a port that is not there cannot be opened (255), each such port named
// on a line of its own, or the operator stopped the wait (130); with --json
// the run's events say so too.
int awaitPorts(std::vector<NamedPort>& ports, const Options& options) {
    std::vector<NamedPort*> missing = portsNotThere(ports);
    if (missing.empty() || !ambiguousSelector(ports).empty()) {
        return EXIT_STATUS_SUCCESS;  // an ambiguous selector is refused by the caller
    }
    tessaril::Platform& machine = tessaril::platform();
    Report_Begin(options.json, ProgressStyle::Lines);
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
            missing = portsNotThere(ports);
            if (!ambiguousSelector(ports).empty()) {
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
    Report_Start(options.fast);
    Report_Result(status, message, cause);
    Report_End();
    return status;
}

// The update on one port, its trace installed as the port's watcher.
int runOnePort(const CLI::App& app, const Options& options, const NamedPort& port) {
    const int comNumber = port.number;
    std::string reason;
    if (!options.trace.empty() && !Trace_Open(options.trace, &reason)) {
        return usageError(app, "--trace " + options.trace + ": " + reason, options.json);
    }
    if (Trace_IsOn()) {
        ComPortAPI_SetObserver(&Trace_PortObserver());
    }
    PortRunOptions run;
    run.baudRate = options.baud;
    run.fast = options.fast;
    run.json = options.json;
    run.probeOnly = options.probeOnly;
    run.probeEveryMs = options.probeEveryMs;
    run.identifyOnly = options.identify;
    run.parentProcess = options.parentProcess;
    run.retries = options.retries;
    run.skipCurrent = options.skipCurrent;
    // Asked of the system without opening any port: a several-unit run's
    // child never touches its siblings' ports.
    Report_SetAdapter(port.bySelector ? port.identity()
                                      : tessaril::platform().portIdentity(comNumber));
    const int status = runUpdateOnPort(comNumber, run);
    ComPortAPI_SetObserver(nullptr);
    Trace_Close();
    return status;
}

// A station: its ports as named, selectors unresolved, for an adapter named
// may not be plugged in yet.
int runStationFor(const Options& options, const std::vector<NamedPort>& ports) {
    UnitsRunOptions station;
    for (const NamedPort& port : ports) {
        station.ports.push_back(port.byNumber ? std::to_string(port.number) : port.given);
        station.given.push_back(port.given);
    }
    station.watch = true;
    station.station = options.station;
    station.only = options.only;
    station.allPorts = options.allPorts;
    station.jobs = options.jobs;
    station.logDir = options.logDir;
    station.baudRate = options.baud;
    station.fast = options.fast;
    station.json = options.json;
    // A unit put back on the fixture by mistake is not flashed again.
    station.skipCurrent = !options.noSkipCurrent;
    return runStation(station);
}

// Runs what a valid command line asks for.
int dispatch(const CLI::App& app, const Options& options) {
    if (options.version) {
        print(std::string("TessarilFwUpgrade ") + TESSARIL_TOOL_VERSION +
              "\nFirmware version uploaded: " FIRMWARE_VERSION_TO_UPLOAD "\n");
        return EXIT_STATUS_SUCCESS;
    }
    if (options.listPorts) {
        return runPortListing(options.json);
    }
    if (options.images) {
        return runImageListing();
    }
    if (options.webPackage) {
        return runWebPackage();
    }
    std::vector<NamedPort> ports;
    for (const std::string& given : options.ports) {
        ports.push_back(namePort(given));
        std::string problem;
        if (ports.back().bySelector &&
            !units::parseSelector(given, ports.back().selector, problem)) {
            return usageError(app, "--port " + problem, options.json);
        }
        if (!ports.back().isPortName()) {
            return usageError(
                app, "--port " + given + ": not a COM number nor a serial device of this machine",
                options.json);
        }
    }
    std::string same = samePortTwice(ports);
    if (!same.empty()) {
        return usageError(app, same, options.json);
    }
    if (options.watch) {
        return runStationFor(options, ports);
    }
    const int waited = awaitPorts(ports, options);
    if (waited != EXIT_STATUS_SUCCESS) {
        return waited;
    }
    const std::string ambiguous = ambiguousSelector(ports);
    if (!ambiguous.empty()) {
        return refuseSelection(ambiguous, options.json);
    }
    // Again once selectors are resolved: a selector and a device may name one port.
    same = samePortTwice(ports);
    if (!same.empty()) {
        return usageError(app, same, options.json);
    }
    if (wantsSeveralUnits(options)) {
        UnitsRunOptions units;
        for (const NamedPort& port : ports) {
            units.ports.push_back(port.bySelector ? port.device() : port.given);
            units.given.push_back(port.bySelector ? port.given : std::string());
        }
        units.only = options.only;
        units.identify = options.identify;
        units.allPorts = options.allPorts;
        units.jobs = options.jobs;
        units.logDir = options.logDir;
        units.baudRate = options.baud;
        units.fast = options.fast;
        units.json = options.json;
        units.retries = options.retries;
        units.skipCurrent = options.skipCurrent;
        return runUpdateOnUnits(units);
    }
    return runOnePort(app, options, ports.front());
}

// The settings file the run reads: the one --config names on the command
// line, else the one TESSARIL_CONFIG names, added to `arguments`; "" for none.
std::string configFileOf(std::vector<std::string>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--config" && i + 1 < arguments.size()) {
            return arguments[i + 1];
        }
        if (arguments[i].rfind("--config=", 0) == 0) {
            return arguments[i].substr(std::strlen("--config="));
        }
    }
    const char* named = std::getenv(CONFIG_ENVIRONMENT_VARIABLE);  // NOLINT(concurrency-mt-unsafe)
    if (named == nullptr || *named == '\0') {
        return "";
    }
    arguments.insert(arguments.end(), {"--config", named});
    return std::string(named) + " (" CONFIG_ENVIRONMENT_VARIABLE ")";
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
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string configFile = configFileOf(arguments);
    try {
        // CLI11 reads its file before the environment: the default is put on
        // the command line, so that a file named there that is not found is
        // as much an error as one named by --config.
        std::reverse(arguments.begin(), arguments.end());
        app.parse(arguments);
    } catch (const CLI::FileError&) {
        return usageError(app, "--config " + configFile + ": the file is missing or cannot be read",
                          asksForJson(argc, argv));
    } catch (const CLI::ConfigError& error) {
        // CLI11 names a line it cannot take as a setting "INI was not able to
        // parse NAME": say it in the tool's words.
        std::string problem = error.what();
        const std::string unknown = "INI was not able to parse ";
        if (problem.rfind(unknown, 0) == 0) {
            problem = "\"" + console_excerpt(problem.substr(unknown.size())) +
                      "\" is no option of the tool (a line is an option's long name, = and its "
                      "value)";
        }
        return usageError(app, "--config " + configFile + ": " + problem, asksForJson(argc, argv));
    } catch (const CLI::ParseError& error) {
        return usageError(app, error.what(), asksForJson(argc, argv));
    }
    if (options.help) {
        print(app.help());
        return EXIT_STATUS_SUCCESS;
    }
    std::string problem = problemWithValues(options);
    if (problem.empty()) {
        problem = problemWithCombination(options);
    }
    if (!problem.empty()) {
        return usageError(app, problem, options.json);
    }
    return dispatch(app, options);
}
