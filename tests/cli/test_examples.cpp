// SPDX-License-Identifier: Apache-2.0
// Every example command of README.md, the operator's manual, the manual page
// and --help, taken from the documents as printed and run on the in-memory
// machine: the ports they name are scripted there (/dev/ttyUSB0, COM4, the
// adapters in sockets 1-1.1 to 1-1.4), their children follow scripts, and a
// station is stopped by Ctrl-C. An example added without a row below, or a
// row whose example is gone, fails too.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestIo.h"
#include "TextRecords.h"
#include "ToolTest.h"

#ifndef TESSARIL_SOURCE_DIR
#error "TESSARIL_SOURCE_DIR must name the project's source folder"
#endif

namespace tessaril::test {
namespace {

using Json = nlohmann::json;
using Script = MemoryPlatform::ScriptedProcess;

// One example as a document prints it, and the settings file it reads when it
// names station.toml (the one the same document shows).
struct Example {
    std::string where;
    std::string command;
    std::string settings;
};

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

bool isToolCommand(const std::string& command) {
    static const std::regex tool(R"(^(build/)?TessarilFwUpgrade(\.exe)?( |$))");
    return std::regex_search(command, tool);
}

// The shell commands of `lines`: a trailing "\" joins the next line, a " #"
// comment goes.
std::vector<std::string> commandsOf(const std::vector<std::string>& lines) {
    std::vector<std::string> commands;
    std::string pending;
    for (std::string line : lines) {
        static const std::regex comment(R"(\s+#\s.*$)");
        line = std::regex_replace(line, comment, "");
        const bool continues = !line.empty() && line.back() == '\\';
        pending += (pending.empty() ? "" : " ") +
                   trimmed(continues ? line.substr(0, line.size() - 1) : line);
        if (!continues) {
            if (isToolCommand(pending)) {
                commands.push_back(pending);
            }
            pending.clear();
        }
    }
    return commands;
}

// A Markdown document's examples: the tool's commands in its ```sh blocks, a
// ```toml block the settings of the commands after it.
std::vector<Example> markdownExamples(const std::string& where, const std::string& text) {
    std::vector<Example> examples;
    std::string settings;
    std::string fence;
    std::vector<std::string> block;
    for (const std::string& line : linesOf(text)) {
        if (fence.empty() && line.rfind("```", 0) == 0) {
            fence = line.substr(3);
            block.clear();
        } else if (!fence.empty() && line.rfind("```", 0) == 0) {
            if (fence == "toml") {
                settings.clear();
                for (const std::string& setting : block) {
                    settings += setting + "\n";
                }
            } else if (fence == "sh") {
                for (const std::string& command : commandsOf(block)) {
                    examples.push_back({where, command, settings});
                }
            }
            fence.clear();
        } else if (!fence.empty()) {
            block.push_back(line);
        }
    }
    return examples;
}

// A roff line as it prints: "\-" a minus, "\e" a backslash.
std::string plainRoff(const std::string& line) {
    std::string text = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\\e)"), "\\");
}

// The manual page's examples: the .nf blocks of EXAMPLES; the settings file
// is the page's .EX block (under --config).
std::vector<Example> manPageExamples(const std::string& page) {
    std::string settings;
    std::vector<std::string> block;
    std::vector<Example> examples;
    bool inSection = false;
    bool inSettings = false;
    bool inBlock = false;
    for (const std::string& line : linesOf(page)) {
        if (line == ".EX" || line == ".EE") {
            inSettings = line == ".EX";
        } else if (inSettings) {
            settings += plainRoff(line) + "\n";
        } else if (line.rfind(".SH ", 0) == 0) {
            inSection = line == ".SH EXAMPLES";
        } else if (inSection && (line == ".nf" || line == ".fi")) {
            inBlock = line == ".nf";
            if (!inBlock) {
                for (const std::string& command : commandsOf(block)) {
                    examples.push_back({"the manual page", command, settings});
                }
            }
            block.clear();
        } else if (inBlock) {
            block.push_back(plainRoff(line));
        }
    }
    return examples;
}

// --help's examples: the commonest uses, and the run its example settings
// file is for.
std::vector<Example> helpExamples(const std::string& help) {
    std::vector<Example> examples;
    bool inUses = false;
    bool inSettings = false;
    std::string settings;
    for (const std::string& line : linesOf(help)) {
        if (line == "The commonest uses:") {
            inUses = true;
        } else if (inUses && line.rfind("  TessarilFwUpgrade", 0) == 0) {
            examples.push_back({"--help", trimmed(line.substr(0, line.find("  ", 2))), ""});
        } else if (inUses && line.rfind("    ", 0) == 0) {
            continue;  // a description's next line
        } else if (line.rfind("Example settings file (--config station.toml):", 0) == 0) {
            inSettings = true;
        } else if (inSettings && line.rfind("  ", 0) == 0) {
            settings += line.substr(2) + "\n";
        } else {
            inUses = false;
            inSettings = false;
        }
    }
    examples.push_back({"--help", "TessarilFwUpgrade --config station.toml", settings});
    return examples;
}

// The arguments of a command as the shell gives them to the program, and the
// files its standard output and error go to ("" for the console).
struct Arguments {
    std::vector<std::string> arguments;
    std::string output;
    std::string error;
};

Arguments argumentsOf(const std::string& command) {
    Arguments parsed;
    std::istringstream words(command);
    std::string word;
    words >> word;  // the program
    while (words >> word) {
        if (word == ">") {
            words >> parsed.output;
        } else if (word == "2>") {
            words >> parsed.error;
        } else {
            parsed.arguments.push_back(word);
        }
    }
    return parsed;
}

// How an example is run and what it ends with.
struct Row {
    std::string command;
    int status;
    bool station = false;  // stopped by Ctrl-C once its units are done
};

const std::vector<Row> kRows = {
    {"build/TessarilFwUpgrade", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade.exe", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade", EXIT_STATUS_SUCCESS},
    {"build/TessarilFwUpgrade --port /dev/ttyUSB0", EXIT_STATUS_SUCCESS},
    {"build/TessarilFwUpgrade -p /dev/ttyUSB0 -b 115200", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade.exe --port COM4", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade --port COM4", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade --port COM4 --identify", EXIT_STATUS_SUCCESS},
    {"build/TessarilFwUpgrade --list-ports", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade --list-ports", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade --port usb-sn:A10KX3Q7", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade --port usb-path:1-1.3 --port usb-path:1-1.4 --log-dir logs",
     EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade --all-ports --only usb-id:0403:6001 --identify", EXIT_STATUS_SUCCESS},
    {"build/TessarilFwUpgrade --port /dev/ttyUSB0 --json --trace unit.trace > events.jsonl 2> "
     "console.log",
     EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade --port /dev/ttyUSB0 --json --trace unit.trace > events.jsonl 2> "
     "console.log",
     EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade.exe -p COM4 --json --trace unit.trace > events.jsonl", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade --port /dev/ttyUSB0 --port /dev/ttyUSB1 --port /dev/ttyUSB2 --jobs 2 "
     "--log-dir logs",
     EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade.exe --all-ports --fast --log-dir logs", EXIT_STATUS_SUCCESS},
    {"TessarilFwUpgrade --watch --port usb-path:1-1.1:1.0 --port usb-path:1-1.2:1.0 --log-dir "
     "logs --station line-3",
     EXIT_STATUS_SUCCESS, true},
    {"TessarilFwUpgrade --config station.toml", EXIT_STATUS_SUCCESS, true},
};

const Row* rowOf(const std::string& command) {
    for (const Row& row : kRows) {
        if (row.command == command) {
            return &row;
        }
    }
    return nullptr;
}

// A station's units are all done well before this; then Ctrl-C.
constexpr uint64_t kStationStopMs = uint64_t{10} * 60 * 1000;

class Examples : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        unsetenv("TESSARIL_CONFIG");
        before_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path());
    }
    void TearDown() override {
        std::filesystem::current_path(before_);
        ToolTest::TearDown();
    }

    // The machine every example runs on: four units behind FTDI adapters in
    // sockets 1-1.1 to 1-1.4, the first three named as Linux names them.
    static void buildMachine(MemoryPlatform& machine,
                             std::vector<std::unique_ptr<sim::UnitSim>>& units) {
        for (int number = 1; number <= 4; ++number) {
            units.push_back(std::make_unique<sim::UnitSim>(sim::UnitConfig{}));
            machine.attachUnit(number, *units.back());
            PortIdentity identity;
            identity.usb = true;
            identity.vendorId = "0403";
            identity.productId = "6001";
            identity.serialNumber = number == 1 ? "A10KX3Q7" : "FT000" + std::to_string(number);
            identity.location = "1-1." + std::to_string(number) + ":1.0";
            machine.setIdentity(number, identity);
            if (number <= 3) {
                machine.setDevice(number, "/dev/ttyUSB" + std::to_string(number - 1));
            }
        }
        machine.setConsoleTerminals(false, false);
        machine.scriptProcessesBy([](const std::vector<std::string>& argv) {
            return std::optional<Script>(childScript(argv));
        });
    }

    // A child of a several-unit run or a station: a probe that finds its
    // unit, or an update that updates it.
    static Script childScript(const std::vector<std::string>& argv) {
        const auto at = [](uint64_t ms, const std::string& line) {
            return Script::Chunk{ms, line + "\n"};
        };
        const auto found = std::find(argv.begin(), argv.end(), "--port");
        const std::string port = found != argv.end() && found + 1 != argv.end() ? *(found + 1) : "";
        Script script;
        if (std::find(argv.begin(), argv.end(), "--probe-only") != argv.end()) {
            script.output = {at(500, R"({"event":"port","device":")" + port +
                                         R"(","baud":115200,"found":"probed"})"),
                             at(600, R"({"event":"result","status":0,"message":"found"})")};
            script.endsAtMs = 610;
            return script;
        }
        if (std::find(argv.begin(), argv.end(), "--identify") != argv.end()) {
            // A dry run, or a station asking whether its done unit is still
            // the one it updated: the unit as an update leaves it.
            script.output = {
                at(500,
                   R"({"event":"port","device":")" + port + R"(","baud":115200,"found":"probed"})"),
                at(900, R"({"event":"unit","role":"TX","revision":1,)"
                        R"("firmware":"1.0.10","device":4,"model":"A7","fpga":"1.2"})"),
                at(1000, R"({"event":"result","status":0,"message":"found"})")};
            script.endsAtMs = 1010;
            return script;
        }
        script.output = {
            at(0, R"({"event":"start","firmware":"1.0.10"})"),
            at(1000, R"({"event":"port","device":")" + port + R"(","baud":115200})"),
            at(1500, R"({"event":"unit","role":"TX","revision":1,"firmware":"1.0.9",)"
                     R"("device":4,"model":"A7","fpga":"1.2"})"),
            at(59000, R"({"event":"verified","firmware":"1.0.10"})"),
            at(60000, R"({"event":"result","status":0,"message":"updated","seconds":60.0})"),
        };
        script.endsAtMs = 60010;
        return script;
    }

    std::filesystem::path before_;
    TempDir folder_{"examples"};
};

std::vector<Example> everyExample(const std::string& help) {
    const std::filesystem::path source{TESSARIL_SOURCE_DIR};
    std::vector<Example> examples = markdownExamples("README.md", readFile(source / "README.md"));
    for (const Example& example :
         markdownExamples("docs/manual.md", readFile(source / "docs/manual.md"))) {
        examples.push_back(example);
    }
    for (const Example& example :
         manPageExamples(readFile(source / "docs/TessarilFwUpgrade.1.in"))) {
        examples.push_back(example);
    }
    for (const Example& example : helpExamples(help)) {
        examples.push_back(example);
    }
    return examples;
}

TEST_F(Examples, EveryDocumentsExampleHasARowAndEveryRowAnExample) {
    ASSERT_EQ(runArguments({"--help"}), EXIT_STATUS_SUCCESS);
    const std::vector<Example> examples = everyExample(machine.console());
    std::set<std::string> printed;
    for (const Example& example : examples) {
        printed.insert(example.command);
        EXPECT_NE(rowOf(example.command), nullptr)
            << example.where << " prints an example with no row here: " << example.command;
        if (example.command.find("station.toml") != std::string::npos) {
            EXPECT_NE(example.settings.find("watch = true\n"), std::string::npos)
                << example.where << "'s station file makes no station:\n"
                << example.settings;
        }
    }
    for (const Row& row : kRows) {
        EXPECT_EQ(printed.count(row.command), 1U) << "no document prints " << row.command;
    }
    // What the test must find for it to mean anything.
    EXPECT_GE(examples.size(), 20U);
}

TEST_F(Examples, EachRunsAsPrinted) {
    ASSERT_EQ(runArguments({"--help"}), EXIT_STATUS_SUCCESS);
    const std::vector<Example> examples = everyExample(machine.console());
    for (const Example& example : examples) {
        const Row* row = rowOf(example.command);
        if (row == nullptr) {
            continue;  // the test above names it
        }
        SCOPED_TRACE(example.where + ": " + example.command);
        // A machine of its own for each example, its units outliving it.
        std::vector<std::unique_ptr<sim::UnitSim>> units;
        MemoryPlatform own;
        installPlatform(&own);
        resetToolState();
        std::filesystem::remove_all("logs");
        if (!example.settings.empty()) {
            std::ofstream("station.toml", std::ios::binary) << example.settings;
        }
        buildMachine(own, units);
        if (row->station) {
            own.interruptAt(kStationStopMs);
        }
        const Arguments run = argumentsOf(example.command);
        EXPECT_EQ(runArguments(run.arguments), row->status)
            << own.console().substr(0, 2000) << "\n---\n"
            << own.consoleError().substr(0, 2000);
        EXPECT_EQ(own.consoleError().find("TessarilFwUpgrade: "), std::string::npos)
            << own.consoleError().substr(0, 400);
        if (!run.output.empty()) {
            // Standard output, sent to a file, holds the events and nothing else.
            for (const std::string& line : linesOf(own.console())) {
                EXPECT_TRUE(Json::parse(line, nullptr, false).is_object()) << line;
            }
        }
        if (row->station) {
            const std::string records = readFile("logs/attempts.jsonl");
            EXPECT_EQ(linesOf(records).size(), 2U) << records;
        }
        resetToolState();
        installPlatform(&machine);
    }
}

}  // namespace
}  // namespace tessaril::test
