// SPDX-License-Identifier: Apache-2.0
// The tool's options: their table and help, the checks of their values and
// combination, and the settings file.

#include "cli/Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "report/Console.h"
#include "units/PortSelectors.h"

#define CONFIG_ENVIRONMENT_VARIABLE "TESSARIL_CONFIG"

namespace cli {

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

// Declares every option of the command line on `app`, bound to `options`.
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
    auto* allPorts = app.add_flag("--all-ports", options.run.allPorts,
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
    app.add_flag("--identify", options.run.unit.identifyOnly,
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
    app.add_option("--log-dir", options.run.logDir,
                   "Keep each unit's console text (<port>-console.log) and trace "
                   "(<port>-serial.trace), and "
                   "summary.json, in DIR")
        ->type_name("DIR")
        ->group(kUnitsGroup);
    auto* watch =
        app.add_flag("--watch", options.run.watch,
                     "With --port (selectors too) or --all-ports, and --log-dir: a station. "
                     "Stay running and update each unit as it is plugged in, once: a port is "
                     "probed every 2 s; after an attempt it is left alone until its unit has gone "
                     "(adapter unplugged, or two probes unanswered). Every attempt is appended to "
                     "DIR/attempts.jsonl and DIR/attempts.csv. Ctrl-C ends; status 0 when no "
                     "attempt failed, 5 when one did, 130 when an update was cut short")
            ->group(kUnitsGroup);
    app.add_option("--station", options.run.station,
                   "With --watch: the station's NAME in its attempt records (default: the host "
                   "name)")
        ->type_name("NAME")
        ->needs(watch)
        ->group(kUnitsGroup);
    CLI::Option* probeOnly =
        app.add_flag("--probe-only", options.run.unit.probeOnly)->group("")->needs(port);
    // A station's prober: probes again this often while the line is silent.
    app.add_option("--probe-every", options.run.unit.probeEveryMs)
        ->group("")
        ->needs(probeOnly)
        ->check(CLI::Range(100U, 60000U));
    app.add_option("--parent", options.run.unit.parentProcess)->group("")->needs(port);
    app.add_option("--baud", options.run.unit.baudRate,
                   "Baud rate of the unit's console on --port (default: try 115200, 9600, 57600, "
                   "4800, 2400, 1200)")
        ->needs(port)
        ->excludes(allPorts)
        ->check(CLI::Validator(checkBaudRate, "", "baud rate"))
        ->type_name("RATE")
        ->group(kUpdateGroup);
    app.add_flag("--fast", options.run.unit.fast,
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
    app.add_flag("--skip-current", options.run.unit.skipCurrent,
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
    app.add_flag("--json", options.run.unit.json,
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

// What is wrong with the values given that the parser does not check; empty
// when nothing. Sets the numbers the texts give.
std::string problemWithValues(Options& options) {
    if (!options.jobsText.empty() &&
        !wholeNumberIn(options.jobsText, 1, kMostJobs, options.run.jobs)) {
        return "--jobs takes a whole number from 1 to " + std::to_string(kMostJobs);
    }
    if (!options.waitPortText.empty() &&
        !wholeNumberIn(options.waitPortText, 0, kLongestPortWaitSeconds, options.waitPortSeconds)) {
        return "--wait-port takes a whole number of seconds from 0 to " +
               std::to_string(kLongestPortWaitSeconds);
    }
    if (!options.retriesText.empty() &&
        !wholeNumberIn(options.retriesText, 0, kMostRetries, options.run.unit.retries)) {
        return "--retries takes a whole number from 0 to " + std::to_string(kMostRetries);
    }
    if (options.noSkipCurrent) {
        options.run.unit.skipCurrent = false;
    }
    return "";
}

// What is wrong with the combination of options given; empty when nothing.
std::string problemWithCombination(Options& options) {
    const bool update = !options.ports.empty() || options.run.allPorts;
    const int actions = (update ? 1 : 0) + (options.listPorts ? 1 : 0) + (options.images ? 1 : 0) +
                        (options.webPackage ? 1 : 0) + (options.version ? 1 : 0);
    if (actions != 1) {
        return "give exactly one of --port, --all-ports, --list-ports, --images, "
               "--web-package, --version";
    }
    if (!update &&
        (options.run.unit.fast || options.run.jobs != 0 || !options.run.logDir.empty() ||
         options.run.unit.identifyOnly || options.run.unit.retries != 0 ||
         options.run.unit.skipCurrent || (options.run.unit.json && !options.listPorts))) {
        return "--fast, --json, --jobs, --log-dir, --retries, --skip-current and --identify go "
               "with --port or --all-ports (--json with --list-ports too)";
    }
    if (options.run.watch && (options.run.logDir.empty() || options.run.unit.identifyOnly ||
                              options.run.unit.probeOnly)) {
        return options.run.logDir.empty()
                   ? "--watch needs --log-dir DIR: the station keeps its attempt records there"
                   : "--watch updates units; not with --identify";
    }
    if (options.run.unit.identifyOnly && options.run.unit.probeOnly) {
        return "--identify and --probe-only do not go together";
    }
    options.run.only.clear();
    for (const std::string& only : options.only) {
        units::PortSelector selector;
        std::string problem;
        if (!units::parseSelector(only, selector, problem)) {
            return "--only " + problem;
        }
        options.run.only.push_back(selector);
    }
    if (wantsSeveralUnits(options) && (!options.trace.empty() || options.run.unit.probeOnly)) {
        return "--trace goes with one --port; with several units, --log-dir keeps a trace of each";
    }
    return "";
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

// Several units, or their logs kept: one child process per unit.
bool wantsSeveralUnits(const Options& options) {
    return options.run.watch || options.run.allPorts || options.ports.size() > 1 ||
           !options.run.logDir.empty() || options.run.jobs != 0;
}

OptionTable::OptionTable(Options& options)
    : app_(std::make_unique<CLI::App>(
          "Updates the programmable logic and the firmware of a 6G-SDI extender unit over a "
          "serial port.\nWith no option: finds the unit on COM1 to COM32 (or asks for the port "
          "and baud rate) and updates it.",
          "TessarilFwUpgrade")) {
    declareOptions(*app_, options);
}

OptionTable::~OptionTable() = default;

std::string OptionTable::parse(std::vector<std::string> arguments) {
    const std::string configFile = configFileOf(arguments);
    try {
        // CLI11 reads its file before the environment: the default is put on
        // the command line, so that a file named there that is not found is
        // as much an error as one named by --config.
        std::reverse(arguments.begin(), arguments.end());
        app_->parse(arguments);
    } catch (const CLI::FileError&) {
        return "--config " + configFile + ": the file is missing or cannot be read";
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
        return "--config " + configFile + ": " + problem;
    } catch (const CLI::ParseError& error) {
        return error.what();
    }
    return "";
}

std::string OptionTable::help() const {
    return app_->help();
}

std::string problemWithOptions(Options& options) {
    const std::string problem = problemWithValues(options);
    return problem.empty() ? problemWithCombination(options) : problem;
}

}  // namespace cli
