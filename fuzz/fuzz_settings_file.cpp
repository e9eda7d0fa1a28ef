// SPDX-License-Identifier: Apache-2.0
// The settings file (--config FILE, TOML or INI) and the checks of the options
// it and the command line give: OptionTable::parse on a file written for each
// input, then problemWithOptions.
//
// The input: byte 0 chooses the options on the command line (bit 0: --port
// COM3, 1: --all-ports, 2: --watch, 3: --log-dir cli-logs, 4: --identify,
// 5: --baud 9600, 6: --list-ports, 7: --fast); the rest is the file.
//
// Invariants: no exception leaves the parser or the checks; a problem is told
// in a message of bounded length, whatever the file holds (a value is quoted
// in part at most); a run accepted has exactly one action and only values in
// their ranges (jobs, retries, the port wait, the probe period, the rate), a
// station has its log folder, each --only selector reads back, and an option
// on the command line wins over the file.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "cli/Options.h"
#include "units/PortSelectors.h"

namespace {

// Besides the file's path: the fixed words and the start of one value or line
// (80 characters, each shown as up to four when it is not printable). A
// message longer than this echoes what it was given.
constexpr size_t kLongestProblem = 640;
constexpr const char* kCliLogDir = "cli-logs";
constexpr int kCliBaud = 9600;

std::string gConfigPath;

[[noreturn]] void broken(const char* invariant, const std::string& problem) {
    std::fprintf(stderr, "\nInvariant broken: %s\nproblem (%zu bytes): %.300s\n", invariant,
                 problem.size(), problem.c_str());
    std::abort();
}

void removeConfig() {
    ::unlink(gConfigPath.c_str());
}

std::vector<std::string> commandLine(uint8_t choice) {
    std::vector<std::string> arguments;
    const auto add = [&](int bit, std::initializer_list<const char*> words) {
        if ((choice >> bit & 1U) != 0) {
            arguments.insert(arguments.end(), words.begin(), words.end());
        }
    };
    add(0, {"--port", "COM3"});
    add(1, {"--all-ports"});
    add(2, {"--watch"});
    add(3, {"--log-dir", kCliLogDir});
    add(4, {"--identify"});
    add(5, {"--baud", "9600"});
    add(6, {"--list-ports"});
    add(7, {"--fast"});
    arguments.insert(arguments.end(), {"--config", gConfigPath});
    return arguments;
}

void checkAccepted(const cli::Options& options, uint8_t choice) {
    const UnitsRunOptions& run = options.run;
    const int actions = (!options.ports.empty() || run.allPorts ? 1 : 0) +
                        (options.listPorts ? 1 : 0) + (options.images ? 1 : 0) +
                        (options.webPackage ? 1 : 0) + (options.version ? 1 : 0);
    if (actions != 1 && !options.help) {
        broken("a run accepted has exactly one action", "");
    }
    if (run.jobs < 0 || run.jobs > 64 || run.unit.retries < 0 || run.unit.retries > 10 ||
        options.waitPortSeconds < 0 || options.waitPortSeconds > 3600 ||
        (run.unit.probeEveryMs != 0 &&
         (run.unit.probeEveryMs < 100 || run.unit.probeEveryMs > 60000)) ||
        run.unit.baudRate < 0) {
        broken("a run accepted has its numbers in their ranges", "");
    }
    if (run.watch && run.logDir.empty()) {
        broken("a station accepted has its log folder", "");
    }
    if (options.noSkipCurrent && run.unit.skipCurrent) {
        broken("--no-skip-current undoes --skip-current", "");
    }
    if (run.only.size() != options.only.size()) {
        broken("every --only given is read", "");
    }
    for (const units::PortSelector& selector : run.only) {
        units::PortSelector again;
        std::string problem;
        if (!units::parseSelector(selector.given, again, problem)) {
            broken("an --only selector accepted reads back", problem);
        }
    }
    if ((choice >> 3 & 1U) != 0 && run.logDir != kCliLogDir) {
        broken("--log-dir on the command line wins over the file", run.logDir);
    }
    if ((choice >> 5 & 1U) != 0 && run.unit.baudRate != kCliBaud) {
        broken("--baud on the command line wins over the file", std::to_string(run.unit.baudRate));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::unsetenv("TESSARIL_CONFIG");  // the file named here is the only one read
    gConfigPath = tessaril::fuzz::scratchPath("fuzz-settings", ".toml");
    std::atexit(removeConfig);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t choice = size > 0 ? data[0] : 0;
    std::FILE* file = std::fopen(gConfigPath.c_str(), "wb");
    if (file == nullptr) {
        std::perror("fuzz_settings_file: the settings file");
        std::abort();
    }
    if (size > 1) {
        std::fwrite(data + 1, 1, size - 1, file);
    }
    std::fclose(file);

    cli::Options options;
    cli::OptionTable table(options);
    std::string problem = table.parse(commandLine(choice));
    if (problem.empty()) {
        problem = cli::problemWithOptions(options);
        if (problem.empty()) {
            checkAccepted(options, choice);
        }
    }
    if (problem.size() > kLongestProblem + gConfigPath.size()) {
        broken("a problem is told in a message of bounded length", problem);
    }
    return 0;
}
