// SPDX-License-Identifier: Apache-2.0
#include "SimProcess.h"

#include <chrono>

namespace tessaril::test {
namespace {

// Runs the simulator as a child process and takes the device name from its first output line,
// keeping all it read in said_.
std::vector<std::string> commandLine(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {TESSARIL_UNIT_SIM_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& arguments)
    : process_(commandLine(arguments)) {}

std::string SimProcess::waitForPty(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Text from an earlier call counts: a line already complete is answered without reading, even
    // with no time left.
    while (said_.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const std::string more = left > 0 ? process_.readOutput(1, static_cast<int>(left)) : "";
        if (more.empty()) {
            return {};  // the time is up, or its output ended
        }
        said_ += more;
    }
    const size_t end = said_.find('\n');
    // "PTY /dev/pts/5" has its newline at 14, so 10 characters from index 4 are the device.
    return said_.rfind("PTY ", 0) == 0 ? said_.substr(4, end - 4) : std::string();
}

}  // namespace tessaril::test
