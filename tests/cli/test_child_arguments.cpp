// SPDX-License-Identifier: Apache-2.0
// A child's run, written out as its command line and read back by the tool's
// own parser, is the run the parent meant: an option a parent sets but does
// not pass on, or passes on in a way the parser takes otherwise, fails here.

#include <string>
#include <tuple>
#include <vector>

#include "ToolTest.h"
#include "cli/Options.h"
#include "units/UnitChildren.h"
#include "units/Units.h"

namespace tessaril::test {
namespace {

// Every field of a run on one port, to compare two runs whole.
auto fieldsOf(const PortRunOptions& o) {
    return std::make_tuple(o.baudRate, o.fast, o.json, o.probeOnly, o.identifyOnly, o.parentProcess,
                           o.retries, o.skipCurrent, o.probeEveryMs);
}

class ChildArguments : public ToolTest {
  protected:
    // The run the tool reads from a child's command line; `problem` says why
    // it read none.
    static units::ChildRun readBack(const std::vector<std::string>& argv, std::string& problem) {
        cli::Options options;
        cli::OptionTable table(options);
        problem = table.parse(std::vector<std::string>(argv.begin() + 1, argv.end()));
        if (problem.empty()) {
            problem = cli::problemWithOptions(options);
        }
        units::ChildRun run;
        run.port = options.ports.size() == 1 ? options.ports.front() : "(not one --port)";
        run.options = options.run.unit;
        run.trace = options.trace;
        return run;
    }
};

TEST_F(ChildArguments, EveryRunReadsBackAsItself) {
    std::vector<units::ChildRun> runs;
    // What the several-unit run and the station make: a probe, a station's
    // prober, an update with all it may carry, an identification.
    runs.push_back(units::probeRun("mem:COM1"));
    units::ChildRun prober = units::probeRun("/dev/ttyUSB0");
    prober.options.baudRate = 9600;
    prober.options.probeEveryMs = 2000;
    prober.options.fast = true;
    runs.push_back(prober);
    units::UnitRecord unit;
    unit.childPort = "3";
    unit.label = "COM3";
    unit.baudRate = 57600;
    UnitsRunOptions several;
    several.unit.fast = true;
    several.unit.retries = 2;
    several.unit.skipCurrent = true;
    several.unit.json = false;  // the parent's own events: its children always write theirs
    runs.push_back(units::updateRun(unit, several, "/logs/2026-12-14T15-04-05"));
    UnitsRunOptions identify;
    identify.unit.identifyOnly = true;
    runs.push_back(units::updateRun(unit, identify, ""));
    // Each option on its own and at its edges, beside the defaults.
    units::ChildRun bare;
    bare.port = "COM7";
    runs.push_back(bare);
    units::ChildRun edges;
    edges.port = "usb-sn:A1B2C3";
    edges.options.baudRate = 0x7FFFFFFF;
    edges.options.retries = 10;
    edges.options.parentProcess = 2147483647L;
    edges.options.probeOnly = true;
    edges.options.probeEveryMs = 60000;
    edges.trace = "/var/log/with space/t.trace";
    runs.push_back(edges);

    for (const units::ChildRun& run : runs) {
        const std::vector<std::string> argv = units::childArguments(run);
        std::string line;
        for (const std::string& argument : argv) {
            line += " " + argument;
        }
        SCOPED_TRACE(line);
        ASSERT_EQ(argv.front(), MemoryPlatform::kProgramPath);
        std::string problem;
        const units::ChildRun back = readBack(argv, problem);
        ASSERT_EQ(problem, "");
        EXPECT_EQ(back.port, run.port);
        EXPECT_EQ(back.trace, run.trace);
        EXPECT_TRUE(fieldsOf(back.options) == fieldsOf(run.options));
    }
}

// The runs the parents build carry what they were told, and a child always
// writes its events and ends with its parent.
TEST_F(ChildArguments, ParentsPassTheirOptionsOn) {
    units::UnitRecord unit;
    unit.childPort = "/dev/ttyUSB1";
    unit.label = "ttyUSB1";
    unit.baudRate = 9600;
    UnitsRunOptions options;
    options.unit.fast = true;
    options.unit.retries = 3;
    options.unit.skipCurrent = true;
    const units::ChildRun run = units::updateRun(unit, options, "/logs/run");
    EXPECT_EQ(run.port, "/dev/ttyUSB1");
    EXPECT_TRUE(run.options.json);
    EXPECT_EQ(run.options.parentProcess, 4242);
    EXPECT_FALSE(run.options.probeOnly);
    EXPECT_EQ(run.options.baudRate, 9600);
    EXPECT_TRUE(run.options.fast);
    EXPECT_EQ(run.options.retries, 3);
    EXPECT_TRUE(run.options.skipCurrent);
    EXPECT_EQ(run.trace, "/logs/run/ttyUSB1-serial.trace");
    EXPECT_EQ(units::updateRun(unit, options, "").trace, "");
}

}  // namespace
}  // namespace tessaril::test
