// SPDX-License-Identifier: Apache-2.0
// The inert machine is what a fake builds on: a run on it must end, and end as
// on an in-memory machine with nothing attached, so that a fake that scripts
// one facet gets harmless answers from the others.

#include <string>
#include <vector>

#include "ToolTest.h"
#include "platform/InertPlatform.h"

namespace tessaril::test {
namespace {

// Scripts the console alone: everything else is the inert machine's.
class ConsoleOnly final : public InertPlatform {
  public:
    void writeConsole(const char* text, size_t length) override { output_.append(text, length); }
    void writeConsoleError(const char* text, size_t length) override {
        error_.append(text, length);
    }
    const std::string& output() const { return output_; }
    const std::string& error() const { return error_; }

  private:
    std::string output_;
    std::string error_;
};

using InertPlatformRun = ToolTest;

TEST_F(InertPlatformRun, EndsAsOnAnEmptyMachine) {
    const std::vector<std::vector<std::string>> runs = {
        {"--port", "COM3"}, {"--list-ports"}, {"--port", "COM2", "--probe-only"}, {}};
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        MemoryPlatform empty;
        empty.setConsoleTerminals(false, false);
        installPlatform(&empty);
        resetToolState();
        const int expected = runArguments(arguments);

        ConsoleOnly inert;
        installPlatform(&inert);
        resetToolState();
        EXPECT_EQ(runArguments(arguments), expected);
        EXPECT_EQ(inert.output(), empty.console());
        EXPECT_EQ(inert.error(), empty.consoleError());
        resetToolState();
        installPlatform(&machine);
    }
}

}  // namespace
}  // namespace tessaril::test
