// SPDX-License-Identifier: Apache-2.0
// The tool's options: their table and help, the checks of their values and
// combination, and the settings file.

#include "cli/Options.h"

#include <CLI/CLI.hpp>
#include <toml.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "report/Console.h"
#include "units/BoardServer.h"
#include "units/PortSelectors.h"
#include "units/RecordsUrl.h"

#define CONFIG_ENVIRONMENT_VARIABLE "TESSARIL_CONFIG"

namespace cli {

namespace {

// What most people run, first in --help.
constexpr const char* kCommonUses =
    "\nThe commonest uses:\n"
    "  TessarilFwUpgrade               find the unit on COM1 to COM32 (or ask for its\n"
    "                                  port and rate) and update it\n"
    "  TessarilFwUpgrade --port COM4   update the unit on COM4, without prompts\n"
    "  TessarilFwUpgrade --list-ports  list the serial ports and their adapters\n\n";

// A station's settings, as --help and the manual page show them.
constexpr const char* kConfigExample =
    "\nExample settings file (--config station.toml):\n"
    "  watch = true\n"
    "  station = \"line-3\"\n"
    "  operator = \"Ana\"\n"
    "  port = [\"usb-path:1-1.1:1.0\", \"usb-path:1-1.2:1.0\"]\n"
    "  log-dir = \"logs\"\n"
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
    "  6    (--yield) the records could not be read: a log folder's journal or the\n"
    "       database (its words on standard error); no report is made\n"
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
constexpr const char* kYieldGroup = "Yield report";
constexpr const char* kOtherGroup = "Other";
constexpr std::array<const char*, 6> kGroupOrder = {kUpdateGroup, kUnitsGroup, kOutputGroup,
                                                    kPortsGroup,  kYieldGroup, kOtherGroup};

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
        return wrapped(CLI::Formatter::make_description(app), kHelpWidth) + kCommonUses;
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

// A value is never empty: an empty one is a slip (a variable unset in a
// script), never a choice, and a number read from it would be a made-up 0.
std::string notEmpty(const std::string& text) {
    return text.empty() ? "the value is empty" : "";
}

// Declares every option of the command line on `app`, bound to `options`.
void declareOptions(CLI::App& app, Options& options) {
    app.set_help_flag();  // help is printed by us, so its exit status is ours too
    app.formatter(std::make_shared<HelpFormatter>());
    app.footer(std::string(kExitStatuses) + kConfigExample);
    const CLI::Validator given(notEmpty, "", "not empty");
    app.add_flag("-h,--help", options.help, "Print this help and exit")
        ->configurable(false)
        ->group(kOtherGroup);
    auto* port = app.add_option("-p,--port", options.ports,
                                "Update the unit on PORT, a COM number (COM4 or 4, as "
                                "--list-ports numbers them), a device path, or the adapter's "
                                "USB identity: usb-sn:SERIAL (its serial number), "
                                "usb-path:LOCATION (the socket it sits in, as --list-ports "
                                "prints it) or usb-id:VVVV:PPPP (the one adapter with these "
                                "vendor and product ids), without prompts; give it again for "
                                "more units, updated at once")
                     ->type_name("PORT")
                     ->allow_extra_args(false)
                     ->check(given)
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
        ->check(given)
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
        ->check(given)
        ->group(kUnitsGroup);
    app.add_option("--wait-port", options.waitPortText,
                   "With --port: wait up to SECONDS for the port(s) named to appear, as when "
                   "an adapter has just been plugged in (default: 0, no wait)")
        ->type_name("SECONDS")
        ->check(given)
        ->needs(port)
        ->group(kPortsGroup);
    app.add_option("--log-dir", options.run.logDir,
                   "Keep each unit's console text (<port>-console.log) and trace "
                   "(<port>-serial.trace), and "
                   "summary.json, in DIR; append each attempt (not --identify's) to "
                   "DIR/attempts.jsonl and DIR/attempts.csv")
        ->type_name("DIR")
        ->check(given)
        ->group(kUnitsGroup);
    app.add_flag("--watch", options.run.watch,
                 "With --port (selectors too) or --all-ports, and --log-dir: a station. "
                 "Stay running and update each unit as it is plugged in, once: a port is "
                 "probed every 2 s; after an attempt it is left alone until its unit has gone "
                 "(adapter unplugged, or two probes unanswered). Every attempt is appended to "
                 "DIR/attempts.jsonl and DIR/attempts.csv. Ctrl-C ends; status 0 when no "
                 "attempt failed, 5 when one did, 130 when an update was cut short")
        ->group(kUnitsGroup);
    app.add_option("--board", options.run.board,
                   "With --watch: serve the station's board, read-only, to browsers and "
                   "programs at http://ADDRESS:PORT/ (the page, /api/state, /api/attempts, "
                   "/events; docs/board.md). A PORT alone listens on 127.0.0.1; any other "
                   "address makes the board visible on that network, and is warned of")
        ->type_name("[ADDRESS:]PORT")
        ->check(given)
        ->group(kUnitsGroup);
    app.add_option("--station", options.run.station,
                   "With --watch: the station's NAME in its attempt records (default: the host "
                   "name). With --yield: only that station's records")
        ->type_name("NAME")
        ->check(given)
        ->group(kUnitsGroup);
    // Who and what for: the parent's records and board only, never a child's.
    app.add_option("--operator", options.run.operatorName,
                   "Who runs the units: NAME in every attempt record (with --log-dir) and on "
                   "the board")
        ->type_name("NAME")
        ->check(given)
        ->group(kUnitsGroup);
    app.add_option("--work-order", options.run.workOrder,
                   "The work order the units are updated for: ID in every attempt record (with "
                   "--log-dir) and on the board. With --yield: only the records of work order "
                   "ID")
        ->type_name("ID")
        ->check(given)
        ->group(kUnitsGroup);
    app.add_option("--lot", options.run.lot,
                   "The units' lot: ID in every attempt record (with --log-dir) and on the "
                   "board")
        ->type_name("ID")
        ->check(given)
        ->group(kUnitsGroup);
    // A child's own options: a parent gives them, never a person or a file.
    CLI::Option* probeOnly = app.add_flag("--probe-only", options.run.unit.probeOnly)
                                 ->group("")
                                 ->configurable(false)
                                 ->needs(port);
    // A station's prober: probes again this often while the line is silent.
    app.add_option("--probe-every", options.run.unit.probeEveryMs)
        ->group("")
        ->configurable(false)
        ->needs(probeOnly)
        ->check(CLI::Range(100U, 60000U));
    app.add_option("--parent", options.run.unit.parentProcess)
        ->group("")
        ->configurable(false)
        ->needs(port);
    app.add_option("-b,--baud", options.run.unit.baudRate,
                   "Baud rate of the unit's console on --port (default: try 115200, 9600, 57600, "
                   "4800, 2400, 1200)")
        ->needs(port)
        ->excludes(allPorts)
        ->check(CLI::Validator(checkBaudRate, "", "baud rate"))
        ->type_name("RATE")
        ->group(kUpdateGroup);
    app.add_flag("--fast", options.run.unit.fast,
                 "With --port or --all-ports: end every wait as soon as the unit's answer is "
                 "complete (the "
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
        ->check(given)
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
                 "With --port or --all-ports: write the run's events on standard output, one JSON "
                 "object per "
                 "line (docs/json-events.md); the messages go to standard error. With "
                 "--list-ports: one \"port\" object per port. With --yield: the report as one JSON "
                 "document")
        ->group(kOutputGroup);
    app.add_option("--trace", options.trace,
                   "With --port: write every byte exchanged with the unit, with its time, to "
                   "FILE (docs/trace.md)")
        ->type_name("FILE")
        ->check(given)
        ->needs(port)
        ->group(kOutputGroup);
    app.add_option("--records", options.run.records,
                   "With --log-dir: forward every attempt record of DIR/attempts.jsonl to the "
                   "PostgreSQL database at URL (postgresql://[user@]host[:port]/database, "
                   "libpq's parameters such as ?sslmode=verify-full too), each exactly once, in "
                   "the background; records wait in the journal while the database cannot be "
                   "reached. No password in the URL: libpq reads ~/.pgpass or PGPASSFILE. "
                   "Default: the environment variable TESSARIL_RECORDS (docs/records.md)")
        ->type_name("URL")
        ->check(given)
        ->group(kOutputGroup);
    // The yield report: an information command of its own, reading records only.
    app.add_option(
           "--yield", options.yield.sources,
           "Report the yield of the attempt records in SOURCE: a log folder "
           "(its attempts.jsonl) or the records database's postgresql:// URL (no "
           "password in it: ~/.pgpass or PGPASSFILE); several are read as one, a record "
           "in two counted once. Per station and in total: attempts, updated, failed, "
           "skipped, first-pass and final yield, retries; failures by cause and step; "
           "sockets and adapters whose failure rate stands out from the rest of their "
           "station (a one-sided Fisher exact test); cycle time per variant. With --station and "
           "--work-order: only theirs. Status 0 when the report was made")
        ->type_name("SOURCE")
        ->check(given)
        ->configurable(false)
        ->group(kYieldGroup);
    app.add_option("--since", options.yield.since,
                   "With --yield: only the attempts that ended at WHEN or later: a date "
                   "(2027-01-02, from the local day's start) or a time (2027-01-02T14:00, local, "
                   "or with its offset: 2027-01-02T14:00:00+01:00)")
        ->type_name("WHEN")
        ->check(given)
        ->group(kYieldGroup);
    app.add_option("--until", options.yield.until,
                   "With --yield: only the attempts that ended before WHEN (as for --since)")
        ->type_name("WHEN")
        ->check(given)
        ->group(kYieldGroup);
    app.add_flag("--csv", options.yield.csv,
                 "With --yield: the report as one CSV table, a row per line of each section "
                 "(its first column names the section); --json gives it as one JSON document")
        ->group(kYieldGroup);
    app.add_flag("--list-ports", options.listPorts,
                 "List the serial ports this machine has: COM number, device, whether each is "
                 "free, and for a USB adapter VID:PID, serial number, location (the socket: "
                 "Linux 1-1.3:1.0, hub ports then configuration and interface; Windows its "
                 "location path) and product")
        ->configurable(false)
        ->group(kPortsGroup);
    app.add_flag("--images", options.images,
                 "Assemble the embedded images and print index, file, text length, flat length, "
                 "checksum")
        ->configurable(false)
        ->group(kOtherGroup);
    app.add_flag("--web-package", options.webPackage,
                 "Write the web upload package " FIRMWARE_FILE_NAME_FOR_WEB
                 " in the current directory")
        ->configurable(false)
        ->group(kOtherGroup);
    app.add_flag("-V,--version", options.version,
                 "Print the tool's version and the firmware version it uploads")
        ->configurable(false)
        ->group(kOtherGroup);
    app.add_option("--config", options.config,
                   "Read settings from FILE, in TOML: one option a line by its long name, = "
                   "and its value (an example is below); options on the command line win. "
                   "Default: the file the environment variable " CONFIG_ENVIRONMENT_VARIABLE
                   " names. The information commands (--help, --version, --list-ports, "
                   "--images, --web-package, --yield) read none")
        ->type_name("FILE")
        ->check(given)
        ->configurable(false)
        ->group(kOtherGroup);
    // The settings file is read by the tool (OptionTable::parse), not by
    // CLI11: its kind and size are checked before a byte is read, and its
    // syntax by a TOML parser that names the line. An argument that is no
    // option is kept and worded by us, with the option it may have meant.
    app.allow_extras(true);
}

// A record's text from a person or a settings file: at most this many bytes.
constexpr size_t kLongestRecordText = 200;

// What is wrong with `text`, given to `option` for the records: it must be
// one line of printable UTF-8 that a record and a board show as it is.
std::string problemWithRecordText(const char* option, const std::string& text) {
    if (text.size() > kLongestRecordText) {
        return std::string(option) + " takes at most " + std::to_string(kLongestRecordText) +
               " bytes";
    }
    if (tessaril::firstInvalidUtf8(text) != std::string::npos) {
        return std::string(option) + " takes UTF-8 text: a byte of it is not UTF-8";
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;  // U+0080 to U+009F
        if (byte < 0x20 || byte == 0x7F || c1) {
            return std::string(option) +
                   " takes text without control characters (a tab, a line break, an escape)";
        }
    }
    return "";
}

// What is wrong with the values given that the parser does not check; empty
// when nothing. Sets the numbers the texts give.
std::string problemWithValues(Options& options) {
    const std::pair<const char*, const std::string*> recordTexts[] = {
        {"--operator", &options.run.operatorName},
        {"--work-order", &options.run.workOrder},
        {"--lot", &options.run.lot}};
    for (const auto& [option, text] : recordTexts) {
        std::string problem = problemWithRecordText(option, *text);
        if (!problem.empty()) {
            return problem;
        }
    }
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

// The yield report's own options: with --yield only, WHEN a date or a time.
std::string problemWithYield(Options& options) {
    const units::YieldOptions& yield = options.yield;
    if (yield.sources.empty()) {
        if (!yield.since.empty() || !yield.until.empty() || yield.csv) {
            return "--since, --until and --csv go with --yield";
        }
        if (!options.run.station.empty() && !options.run.watch) {
            return "--station goes with --watch (the station's name in its records) or with "
                   "--yield (the station reported)";
        }
        return "";
    }
    if (yield.csv && options.run.unit.json) {
        return "--csv and --json are two forms of the report: give one";
    }
    int64_t since = 0;
    int64_t until = 0;
    for (const auto& when :
         {std::make_pair("--since", &yield.since), std::make_pair("--until", &yield.until)}) {
        if (!when.second->empty() &&
            !units::parseWhen(*when.second, when.first[2] == 's' ? since : until)) {
            return std::string(when.first) + " " + console_excerpt(*when.second) +
                   ": not a date (2027-01-02) nor a time (2027-01-02T14:00, "
                   "2027-01-02T14:00:00+01:00)";
        }
    }
    if (!yield.since.empty() && !yield.until.empty() && until <= since) {
        return "--until " + yield.until + " is not after --since " + yield.since +
               ": no attempt would be counted";
    }
    if (options.run.watch) {
        return "--yield reads records; not with --watch";
    }
    return "";
}

// What is wrong with the combination of options given; empty when nothing.
std::string problemWithCombination(Options& options) {
    const bool update = !options.ports.empty() || options.run.allPorts;
    const bool yield = !options.yield.sources.empty();
    const int actions = (update ? 1 : 0) + (options.listPorts ? 1 : 0) + (options.images ? 1 : 0) +
                        (options.webPackage ? 1 : 0) + (options.version ? 1 : 0) + (yield ? 1 : 0);
    if (actions != 1) {
        return "give exactly one of --port, --all-ports, --list-ports, --images, "
               "--web-package, --version, --yield";
    }
    if (!update &&
        (options.run.unit.fast || options.run.jobs != 0 || !options.run.logDir.empty() ||
         options.run.unit.identifyOnly || options.run.unit.retries != 0 ||
         options.run.unit.skipCurrent || (options.run.unit.json && !options.listPorts && !yield))) {
        return "--fast, --json, --jobs, --log-dir, --retries, --skip-current and --identify go "
               "with --port or --all-ports (--json with --list-ports and --yield too)";
    }
    if (std::string problem = problemWithYield(options); !problem.empty()) {
        return problem;
    }
    // --work-order is also a report's filter, so it is not held to an update here.
    if (!update && (!options.run.operatorName.empty() || !options.run.lot.empty())) {
        return "--operator and --lot go with --port or --all-ports: they name who updates the "
               "units and their lot";
    }
    if (options.run.watch) {
        if (options.run.logDir.empty()) {
            return "--watch needs --log-dir DIR: the station keeps its attempt records there";
        }
        if (options.run.unit.identifyOnly) {
            return "--watch updates units; not with --identify";
        }
        if (options.run.unit.probeOnly) {
            return "--probe-only is a station's prober's own, started by the station; not with "
                   "--watch";
        }
        if (!options.waitPortText.empty()) {
            return "--wait-port goes with a run that ends; --watch waits for its ports by itself";
        }
    }
    if (!options.run.board.empty()) {
        if (!options.run.watch) {
            return "--board goes with --watch: the board shows a station";
        }
        std::string problem;
        units::parseBoardAddress(options.run.board, problem);
        if (!problem.empty()) {
            return problem;
        }
    }
    // The records database: given, or the environment's for a run that keeps
    // records (a unit's own process forwards nothing).
    std::string recordsOption = "--records";
    if (options.run.records.empty() && !options.run.logDir.empty() &&
        options.run.unit.parentProcess == 0) {
        const char* url = std::getenv("TESSARIL_RECORDS");  // NOLINT(concurrency-mt-unsafe)
        if (url != nullptr && *url != '\0') {
            options.run.records = url;
            recordsOption = "TESSARIL_RECORDS";
        }
    }
    if (!options.run.records.empty()) {
        if (options.run.logDir.empty()) {
            return "--records needs --log-dir DIR: the records go from DIR/attempts.jsonl";
        }
        std::string problem = units::recordsUrlProblem(recordsOption, options.run.records);
        if (!problem.empty()) {
            return problem;
        }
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

// A settings file is a few lines; more than this is no settings file (a log,
// a device) and is not read.
constexpr size_t kLargestSettingsFile = size_t{1024} * 1024;
// How much of a value a message quotes.
constexpr size_t kLongestQuote = 80;

// The option an argument names, if it names one ("--port", "--port=3", "-p").
CLI::Option* optionNamedBy(CLI::App& app, const std::string& argument) {
    if (argument.size() > 2 && argument.compare(0, 2, "--") == 0) {
        return app.get_option_no_throw(argument.substr(0, argument.find('=')));
    }
    if (argument.size() >= 2 && argument[0] == '-' && argument[1] != '-') {
        return app.get_option_no_throw(argument.substr(0, 2));
    }
    return nullptr;
}

// The file that --config names on the command line; "" for none.
std::string configArgument(const std::vector<std::string>& arguments) {
    const std::string prefix = "--config=";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--config" && i + 1 < arguments.size()) {
            return arguments[i + 1];
        }
        if (arguments[i].compare(0, prefix.size(), prefix) == 0) {
            return arguments[i].substr(prefix.size());
        }
    }
    return "";
}

// The first line of the TOML parser's message, without its "[error] " and the
// name of the parser's function.
std::string tomlProblem(const std::string& what) {
    std::string line = what.substr(0, what.find('\n'));
    const std::string error = "[error] ";
    if (line.compare(0, error.size(), error) == 0) {
        line.erase(0, error.size());
    }
    if (line.compare(0, 6, "toml::") == 0 && line.find(": ") != std::string::npos) {
        line.erase(0, line.find(": ") + 2);
    }
    return console_excerpt(line, 2 * kLongestQuote);
}

// A value of the file as the command line would give it: text or a whole number.
bool settingText(const toml::value& value, std::string& text) {
    if (value.is_string()) {
        text = value.as_string().str;
        return true;
    }
    if (value.is_integer()) {
        text = std::to_string(value.as_integer());
        return true;
    }
    return false;
}

// The optimal string alignment distance of `a` and `b`: the edits (insert,
// delete, replace, swap two neighbours) that make one the other.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The option `given` (a name that is none) is likely a slip for: the
// option of --help nearest to it, when it is near; "" when none is.
std::string closestOption(const CLI::App& app, const std::string& given) {
    const size_t letters = given.find_first_not_of('-');
    if (letters == std::string::npos) {
        return "";  // dashes alone: no name to be near
    }
    const std::string name = lowerCase(given.substr(letters));
    std::string best;
    size_t bestDistance = 0;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_group().empty()) {
            continue;  // a child's own options are nobody's slip
        }
        for (const std::string& shortName : option->get_snames()) {
            if (name.size() == 1 && lowerCase(shortName) == name && "-" + shortName != given) {
                return "-" + shortName;
            }
        }
        for (const std::string& longName : option->get_lnames()) {
            const size_t distance = editDistance(name, longName);
            if (best.empty() || distance < bestDistance) {
                best = "--" + longName;
                bestDistance = distance;
            }
        }
    }
    // Near: a slip of a letter or two, never most of the word.
    const size_t near = std::max<size_t>(1, std::min<size_t>(2, name.size() / 3));
    return !best.empty() && bestDistance <= near && best != given ? best : "";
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
          "serial port.",
          "TessarilFwUpgrade")) {
    declareOptions(*app_, options);
}

OptionTable::~OptionTable() = default;

// Reads the settings file `file` (`shown` as messages name it) into
// `arguments`, as the command line would give them: each setting that the
// command line does not give already. "" when it reads, else what is wrong.
std::string OptionTable::readSettings(const std::string& file, const std::string& shown,
                                      std::vector<std::string>& arguments) {
    tessaril::Platform& machine = tessaril::platform();
    switch (machine.fileKind(file)) {
        case tessaril::FileKind::Missing:
            return "--config " + shown + ": no such file";
        case tessaril::FileKind::Folder:
            return "--config " + shown + ": a folder, not a settings file";
        case tessaril::FileKind::Other:
            return "--config " + shown +
                   ": not a regular file (a device, a pipe or a socket); it is not read";
        case tessaril::FileKind::Unknown:
            return "--config " + shown + ": cannot be looked at (no right to, or a broken path)";
        case tessaril::FileKind::Regular:
            break;
    }
    const std::string text = machine.readFileStart(file, kLargestSettingsFile + 1);
    if (text.size() > kLargestSettingsFile) {
        return "--config " + shown + ": larger than 1 MB, which no settings file is; not read";
    }
    if (text.empty()) {
        return "--config " + shown + ": the file is empty or cannot be read";
    }
    // TOML is UTF-8; the parser is not given bytes that are not.
    if (const size_t bad = tessaril::firstInvalidUtf8(text); bad != std::string::npos) {
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(bad), '\n');
        return "--config " + shown + ", line " + std::to_string(line) +
               ": not TOML: a byte that is not UTF-8";
    }
    toml::value document;
    try {
        std::istringstream in(text);
        document = toml::parse(in, shown);
    } catch (const toml::exception& error) {
        return "--config " + shown + ", line " + std::to_string(error.location().line()) +
               ": not TOML: " + tomlProblem(error.what());
    } catch (const std::exception& error) {
        return "--config " + shown + ": not TOML: " + tomlProblem(error.what());
    }
    std::set<const CLI::Option*> onCommandLine;
    for (const std::string& argument : arguments) {
        onCommandLine.insert(optionNamedBy(*app_, argument));
    }
    // Which units a run is for is one choice: ports given on the command line
    // set aside the file's all-ports, and all-ports there the file's ports.
    const CLI::Option* port = app_->get_option_no_throw("--port");
    const CLI::Option* allPorts = app_->get_option_no_throw("--all-ports");
    if (onCommandLine.count(port) != 0 || onCommandLine.count(allPorts) != 0) {
        onCommandLine.insert({port, allPorts});
    }
    // Read in the file's order, so that the first mistake is the one named.
    std::vector<std::pair<size_t, std::pair<std::string, const toml::value*>>> settings;
    for (const auto& entry : document.as_table()) {
        settings.push_back({entry.second.location().line(), {entry.first, &entry.second}});
    }
    std::sort(settings.begin(), settings.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& setting : settings) {
        const std::string& key = setting.second.first;
        const toml::value& value = *setting.second.second;
        const std::string at =
            "--config " + shown + ", line " + std::to_string(setting.first) + ": ";
        const std::string quoted = "\"" + console_excerpt(key, kLongestQuote) + "\"";
        if (value.is_table()) {
            return at + "[" + console_excerpt(key, kLongestQuote) +
                   "] is a section; the settings are lines of their own, one option a line";
        }
        CLI::Option* option = key.empty() ? nullptr : app_->get_option_no_throw("--" + key);
        if (option == nullptr || option->get_group().empty()) {
            return at + quoted +
                   " is no option of the tool (a line is an option's long name, = and its value)";
        }
        if (!option->get_configurable()) {
            std::string problem = at + quoted + " is a command of its own, no setting: give --";
            problem += key;
            problem += " on the command line";
            return problem;
        }
        if (onCommandLine.count(option) != 0) {
            continue;  // the command line wins
        }
        std::vector<std::string> given;
        std::string valueText;
        // "--port=COM3", so that a value may start with a dash; CLI11 reads
        // "--retries=" as a value left out, so an empty text is given apart,
        // to be refused as the command line's is.
        const auto give = [&given, &key](const std::string& one) {
            if (one.empty()) {
                given.insert(given.end(), {"--" + key, ""});
            } else {
                std::string argument = "--" + key;
                argument += '=';
                argument += one;
                given.push_back(std::move(argument));
            }
        };
        if (option->get_expected_max() == 0) {  // a flag
            if (!value.is_boolean()) {
                return at + key + " takes true or false";
            }
            if (value.as_boolean()) {
                given.push_back("--" + key);
            }
        } else if (value.is_array()) {
            if (option->get_expected_max() != CLI::detail::expected_max_vector_size) {
                return at + key + " takes one value, not a list";
            }
            for (const toml::value& element : value.as_array()) {
                if (!settingText(element, valueText)) {
                    return at + key + " takes a list of texts in quotes or whole numbers";
                }
                give(valueText);
            }
            if (given.empty()) {
                return at + key + " = []: give at least one value, or leave the line out";
            }
        } else if (settingText(value, valueText)) {
            give(valueText);
        } else {
            return at + key + " takes a text in quotes or a whole number";
        }
        arguments.insert(arguments.end(), given.begin(), given.end());
        settingsLines_.emplace_back(key, setting.first);
    }
    return "";
}

std::string OptionTable::unexpectedArgument() const {
    const std::vector<std::string> extras = app_->remaining();
    if (extras.empty()) {
        return "";
    }
    const std::string& first = extras.front();
    if (first.size() > 1 && first[0] == '-') {
        const std::string name = first.substr(0, first.find('='));
        const std::string closest = closestOption(*app_, name);
        return console_excerpt(name, kLongestQuote) + " is no option of the tool" +
               (closest.empty() ? "" : "; did you mean " + closest + "?");
    }
    return "\"" + console_excerpt(first, kLongestQuote) +
           "\" belongs to no option: each value follows its option (--port COM4), and an "
           "option that takes several is given again for each";
}

std::string OptionTable::withSettingsPlaces(const std::string& problem) const {
    std::string places;
    std::set<std::string> named;
    static const std::regex option(R"(--([a-z][a-z-]*))");
    for (std::sregex_iterator it(problem.begin(), problem.end(), option), end; it != end; ++it) {
        const std::string name = (*it)[1].str();
        for (const auto& setting : settingsLines_) {
            if (setting.first == name && named.insert(name).second) {
                places += (places.empty() ? "--" : ", --") + name + " from " + settingsShown_ +
                          ", line " + std::to_string(setting.second);
            }
        }
    }
    return places.empty() ? problem : problem + " (" + places + ")";
}

std::string OptionTable::parse(std::vector<std::string> arguments) {
    settingsLines_.clear();
    settingsNote_.clear();
    // A child's run is whole in its arguments, and an information command
    // tells what it tells whatever a station's file says: neither reads one.
    bool child = false;
    bool information = false;
    bool configGiven = false;
    for (const std::string& argument : arguments) {
        const CLI::Option* option = optionNamedBy(*app_, argument);
        if (option != nullptr) {
            child = child || option->check_lname("parent");
            configGiven = configGiven || option->check_lname("config");
            information =
                information || (!option->get_configurable() && !option->get_group().empty() &&
                                !option->check_lname("config"));
        }
    }
    std::string file = configArgument(arguments);
    settingsShown_ = file;
    if (configGiven && (child || information)) {
        return child ? "--parent: a unit's process takes its whole run from its arguments; not "
                       "with --config"
                     : "--config: the information commands (--help, --version, --list-ports, "
                       "--images, --web-package, --yield) read no settings file";
    }
    if (!configGiven && !child && !information) {
        const char* named =
            std::getenv(CONFIG_ENVIRONMENT_VARIABLE);  // NOLINT(concurrency-mt-unsafe)
        if (named != nullptr && *named != '\0') {
            file = named;
            settingsShown_ = file + " (" CONFIG_ENVIRONMENT_VARIABLE ")";
            settingsNote_ = "TessarilFwUpgrade: settings from " +
                            tessaril::printableText(settingsShown_) + "\n";
        }
    }
    if (!file.empty()) {
        std::string problem = readSettings(file, settingsShown_, arguments);
        if (!problem.empty()) {
            return problem;
        }
    }
    std::string problem;
    try {
        std::reverse(arguments.begin(), arguments.end());
        app_->parse(arguments);
    } catch (const CLI::ParseError& error) {
        problem = error.what();
        // CLI11's "--port: 1 required PORT missing", in the tool's words.
        static const std::regex missing(R"(^(-[-A-Za-z]+): 1 required (\S+) missing$)");
        problem = std::regex_replace(problem, missing, "$1 needs a value: $2");
    }
    // An argument that is no option is what went wrong first, whatever CLI11
    // made of the rest without it.
    const std::string unexpected = unexpectedArgument();
    return unexpected.empty() ? problem : unexpected;
}

std::string OptionTable::help() const {
    return app_->help();
}

std::string problemWithOptions(Options& options) {
    const std::string problem = problemWithValues(options);
    return problem.empty() ? problemWithCombination(options) : problem;
}

}  // namespace cli
