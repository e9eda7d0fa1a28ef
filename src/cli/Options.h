// SPDX-License-Identifier: Apache-2.0
#pragma once
// The tool's options, parsed into one record: the option table and its help,
// the checks of values and combination the parser does not make, and the
// settings file (--config, TESSARIL_CONFIG).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "units/Units.h"
#include "units/Yield.h"

namespace CLI {
class App;
}

namespace cli {

struct Options {
    // The run on ports, as it goes on: --port (once named), --all-ports,
    // --only (once read), --jobs, --log-dir, --watch, --station, and how each
    // unit's run goes (--baud, --fast, --json, --identify, --retries,
    // --skip-current, and a child's --probe-only, --probe-every, --parent).
    UnitsRunOptions run;
    units::YieldOptions yield;       // --yield, --since, --until, --csv
    std::vector<std::string> ports;  // --port, as given; named into run.ports
    std::vector<std::string> only;   // --only, as given; read into run.only
    std::string jobsText;            // as given; checked into run.jobs
    std::string waitPortText;        // as given; checked into waitPortSeconds
    std::string retriesText;         // as given; checked into run.unit.retries
    std::string trace;               // --trace FILE, a one-port run's
    std::string config;              // --config FILE, as given
    int waitPortSeconds = 0;
    bool noSkipCurrent = false;
    bool help = false;
    bool listPorts = false;
    bool images = false;
    bool webPackage = false;
    bool version = false;
};

// The option table, bound to one Options record.
class OptionTable {
  public:
    explicit OptionTable(Options& options);
    ~OptionTable();
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // Reads `arguments` (the program's name left out) and the settings file
    // into the record; "" when they parse, else what was wrong, in one line.
    // A child of a several-unit run or a station (--parent) and the
    // information commands (--help, --version, --list-ports, --images,
    // --web-package) read no settings file.
    std::string parse(std::vector<std::string> arguments);
    // `problem` with the place of each option it names that the settings file
    // set: "(--watch from station.toml, line 1)".
    std::string withSettingsPlaces(const std::string& problem) const;
    // The settings file read because TESSARIL_CONFIG names it, as a line for
    // standard error; "" when none was, or --config named it.
    const std::string& settingsNote() const { return settingsNote_; }
    // --help: the commonest uses, the options by group, the exit statuses, an
    // example settings file.
    std::string help() const;

  private:
    std::string readSettings(const std::string& file, const std::string& shown,
                             std::vector<std::string>& arguments);
    std::string unexpectedArgument() const;

    std::unique_ptr<CLI::App> app_;
    // The options the settings file gave, by long name, with the line of each.
    std::vector<std::pair<std::string, size_t>> settingsLines_;
    std::string settingsShown_;  // the file as messages name it
    std::string settingsNote_;
};

// What is wrong with the values given and their combination, that the parser
// does not check; "" when nothing. Sets what the texts give (the numbers, the
// --only selectors) and lets --no-skip-current undo --skip-current.
std::string problemWithOptions(Options& options);

// Several units, or their logs kept: one child process per unit.
bool wantsSeveralUnits(const Options& options);

}  // namespace cli
