// SPDX-License-Identifier: Apache-2.0
#pragma once
// The tool's options, parsed into one record: the option table and its help,
// the checks of values and combination the parser does not make, and the
// settings file (--config, TESSARIL_CONFIG).

#include <memory>
#include <string>
#include <vector>

#include "units/Units.h"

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
    std::vector<std::string> ports;  // --port, as given; named into run.ports
    std::vector<std::string> only;   // --only, as given; read into run.only
    std::string jobsText;            // as given; checked into run.jobs
    std::string waitPortText;        // as given; checked into waitPortSeconds
    std::string retriesText;         // as given; checked into run.unit.retries
    std::string trace;               // --trace FILE, a one-port run's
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
    // into the record; "" when they parse, else what was wrong, as CLI11 or
    // the tool words it.
    std::string parse(std::vector<std::string> arguments);
    // --help: the options by group, the exit statuses, an example settings file.
    std::string help() const;

  private:
    std::unique_ptr<CLI::App> app_;
};

// What is wrong with the values given and their combination, that the parser
// does not check; "" when nothing. Sets what the texts give (the numbers, the
// --only selectors) and lets --no-skip-current undo --skip-current.
std::string problemWithOptions(Options& options);

// Several units, or their logs kept: one child process per unit.
bool wantsSeveralUnits(const Options& options);

}  // namespace cli
