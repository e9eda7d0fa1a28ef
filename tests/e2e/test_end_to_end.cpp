// SPDX-License-Identifier: Apache-2.0
// The built programs, run as a user runs them, against the simulated unit on a
// pseudo-terminal, in real time. Each update lasts about three and a half
// minutes of the protocol's own waits.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HexText.h"
#include "SimProcess.h"
#include "TessarilFwUpgrade.h"
#include "TestIo.h"
#include "UpdateScenario.h"

namespace tessaril::test {
namespace {

struct Expected {
    std::vector<uint8_t> fpga;
    std::vector<uint8_t> firmware;
};

Expected flatImages(int fpgaIndex) {
    Expected expected;
    EXPECT_EQ(allocateSharedBuffers(), 1);
    for (const int index : {fpgaIndex, 0}) {
        char* copy = newImageWorkingCopy(index);
        EXPECT_EQ(ValidateFwAndConcatenateData(copy), 1);
        std::free(copy);
        (index == 0 ? expected.firmware : expected.fpga)
            .assign(gDataConcatenated, gDataConcatenated + gDataConcatenatedLenght);
    }
    releaseSharedBuffers();
    return expected;
}

// A --port run whose output goes to a file shows its progress as plain lines,
// one per tenth at most: `text` without them, and their count in `lines`.
std::string withoutProgressLines(const std::string& text, int& lines) {
    std::string kept;
    lines = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        end = end == std::string::npos ? text.size() : end + 2;
        const std::string line = text.substr(at, end - at);
        const bool progress = line.rfind("  logic ", 0) == 0 || line.rfind("  firmware ", 0) == 0 ||
                              line.rfind("  restart ", 0) == 0;
        lines += progress ? 1 : 0;
        if (!progress) {
            kept += line;
        }
        at = end;
    }
    return kept;
}

// One run: a folder for what the programs write, and the simulated unit when
// the run has one.
class EndToEnd : public testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

    // Starts the unit with `options`; what it receives lands in the folder.
    void startUnit(const std::vector<std::string>& options) {
        std::vector<std::string> arguments = {"--out-dir", folder_.path()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        unit_ = std::make_unique<SimProcess>(arguments);
        line_ = unit_->waitForPty(10000);
        ASSERT_FALSE(line_.empty()) << "the simulator said: " << unit_->said();
    }

    // Runs a tool to its end, given `keys` for its keyboard and at most
    // `seconds`: its exit status, or -1 when it did not end in time. What it
    // wrote on its console is then transcript().
    int runTool(const std::vector<std::string>& argv, int seconds, const std::string& keys = "",
                const std::vector<std::string>& environment = {},
                const std::string& stderrPath = {}) {
        ChildProcess tool(argv, keys, folder_.file("tool.out"), environment, stderrPath);
        return tool.wait(seconds * 1000);
    }

    std::string transcript() const { return readFile(folder_.file("tool.out")); }

    void expectImagesReceived(const Expected& images) const {
        const std::string fpga = readFile(folder_.file("fpga.bin"));
        const std::string firmware = readFile(folder_.file("firmware.bin"));
        EXPECT_EQ(fpga.size(), images.fpga.size());
        EXPECT_TRUE(fpga == std::string(images.fpga.begin(), images.fpga.end()));
        EXPECT_EQ(firmware.size(), images.firmware.size());
        EXPECT_TRUE(firmware == std::string(images.firmware.begin(), images.firmware.end()));
    }

    TempDir folder_{"e2e"};
    std::unique_ptr<SimProcess> unit_;
    std::string line_;  // the device the unit serves
};

TEST_F(EndToEnd, LinuxToolOnAGivenPortUpdatesATransmitter) {
    ASSERT_NO_FATAL_FAILURE(
        startUnit({"--role", "tx", "--revision", "1", "--device", "4", "--baud", "57600"}));
    EXPECT_EQ(runTool({TESSARIL_TOOL, "--port", line_, "--baud", "57600"}, 420), 0);

    const Expected images = flatImages(1);
    // The port is named as it was given: its device.
    const std::string expected =
        "\n\rYou are about to upload the firmware version 1.0.10\r\nOpening " + line_ +
        "....................OK\r\n";
    int progressLines = 0;
    const std::string output = withoutProgressLines(transcript(), progressLines);
    const size_t opened = output.find("....................OK\r\n");
    ASSERT_NE(opened, std::string::npos) << output;
    EXPECT_EQ(output.rfind(expected, 0), 0U) << output;
    // Its output is a file: the progress is in plain lines, never redrawn.
    EXPECT_EQ(output.substr(opened),
              "....................OK\r\n\r\nSetting baud rate at 57600..........OK\r\n\r\n"
              "Checking firmware version ..............  1.00.09 \r\n"
              "Checking fpga version ..................  A7 1.02  device:4\r\n"
              "Checking product .......... ENG. SAMPLE detected\r\n"
              "TX OK\r\nVelkor 6G SDI EXTENDER TX\r\n>>\r\n"
              "Preparing to Upload Programmable Logic ............ OK\r\n"
              "Sending Programmable Logic data ................... \r\nOK\r\n"
              "Preparing to Upload Firmware ...................... OK\r\n"
              "Sending data ...................................... \r\n OK\n\r\n\r"
              "Please wait while the unit is rebooting ........... \r\n"
              "\r\nChecking firmware version ..............  1.00.10 \r\n"
              "\n\r\n\rThe update was successful, the unit is now operational\r\n\r\n");
    EXPECT_EQ(transcript().find('\b'), std::string::npos);
    EXPECT_GE(progressLines, 2 + 2 + 2);
    EXPECT_LE(progressLines, 3 * 11);
    expectImagesReceived(images);
}

// What a production line's script reads: every line of standard output one
// JSON event, the images announced as the unit received them, the version
// checked after the restart; and a trace that holds every command the unit took.
TEST_F(EndToEnd, LinuxToolWritesJsonEventsAndATrace) {
    ASSERT_NO_FATAL_FAILURE(startUnit({"--role", "rx", "--revision", "2", "--device", "1", "--baud",
                                       "9600", "--line-rate", "--reboot-silence-ms", "20000"}));
    const std::string trace = folder_.file("unit.trace");
    EXPECT_EQ(runTool({TESSARIL_TOOL, "--port", line_, "--fast", "--json", "--trace", trace}, 420,
                      "", {}, folder_.file("tool.err")),
              0)
        << readFile(folder_.file("tool.err"));

    std::vector<nlohmann::json> events;
    std::istringstream lines(transcript());
    for (std::string line; std::getline(lines, line);) {
        ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(line))) << line;
    }
    const Expected images = flatImages(4);
    const auto checksum = [](const std::vector<uint8_t>& bytes) {
        return flatImageCheckSum(bytes.data(), static_cast<int32_t>(bytes.size()));
    };
    int imagesSeen = 0;
    bool verified = false;
    for (const auto& event : events) {
        if (event.at("event") == "image") {
            const bool logic = event.at("phase") == "logic";
            const std::vector<uint8_t>& image = logic ? images.fpga : images.firmware;
            EXPECT_EQ(event.at("checksum").get<uint32_t>(), checksum(image));
            EXPECT_EQ(event.at("length").get<size_t>(), image.size());
            EXPECT_EQ(event.at("index"), logic ? 4 : 0);
            ++imagesSeen;
        } else if (event.at("event") == "verified") {
            EXPECT_EQ(event.at("firmware"), "1.0.10");
            EXPECT_EQ(event.at("matches"), true);
            verified = true;
        }
    }
    EXPECT_EQ(imagesSeen, 2);
    EXPECT_TRUE(verified);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("event"), "result");
    EXPECT_EQ(events.back().at("status"), 0);
    expectImagesReceived(images);

    // Every command the unit logged ("<rate>\t<command>") is in the trace, in
    // order, sent at that rate.
    const std::string traced = readFile(trace);
    std::istringstream logged(readFile(folder_.file("commands.log")));
    size_t from = 0;
    int commands = 0;
    for (std::string entry; std::getline(logged, entry);) {
        const size_t tab = entry.find('\t');
        ASSERT_NE(tab, std::string::npos) << entry;
        // "TX", its column of 5, a space, the rate in a column of 6.
        const std::string sent = "TX    " + std::string(6 - tab, ' ') + entry.substr(0, tab) +
                                 "  n=" + std::to_string(entry.size() - tab - 1 + 4) + " ";
        const size_t at = traced.find(sent, from);
        ASSERT_NE(at, std::string::npos) << entry << "\n" << traced.substr(from, 400);
        const size_t lineEnd = traced.find('\n', at);
        EXPECT_NE(traced.substr(at, lineEnd - at).find("\"%%" + entry.substr(tab + 1) + "\\n\\r\""),
                  std::string::npos)
            << traced.substr(at, lineEnd - at);
        from = lineEnd;
        ++commands;
    }
    EXPECT_GE(commands, 6);  // probe, version, identity, two uploads, the check after
}

// A unit that comes back with another firmware version than the one sent
// fails the check: status 4, and the events say what it reports.
TEST_F(EndToEnd, LinuxToolReportsAnotherVersionAfterTheRestart) {
    ASSERT_NO_FATAL_FAILURE(startUnit({"--baud", "115200", "--line-rate", "--reboot-silence-ms",
                                       "20000", "--fw-version-after-update", "1.0.9"}));
    EXPECT_EQ(runTool({TESSARIL_TOOL, "--port", line_, "--baud", "115200", "--fast", "--json"}, 420,
                      "", {}, folder_.file("tool.err")),
              EXIT_STATUS_NOT_VERIFIED);
    const std::string output = transcript();
    EXPECT_NE(output.find("{\"event\":\"verified\",\"t\":"), std::string::npos) << output;
    EXPECT_NE(output.find("\"firmware\":\"1.0.9\",\"expected\":\"1.0.10\",\"matches\":false"),
              std::string::npos);
    EXPECT_NE(output.find("{\"event\":\"result\""), std::string::npos);
    EXPECT_NE(readFile(folder_.file("tool.err"))
                  .find("ERROR: after its restart the unit reports the firmware version 1.0.9, "
                        "not the 1.0.10 uploaded."),
              std::string::npos);
}

// A bench's --port run with a log folder: the real tool's child updates the
// unit, and the parent leaves the attempt's line and row, with who ran it.
TEST_F(EndToEnd, LinuxToolWithALogFolderRecordsTheAttempt) {
    ASSERT_NO_FATAL_FAILURE(
        startUnit({"--baud", "115200", "--line-rate", "--reboot-silence-ms", "20000"}));
    const std::string logs = folder_.file("logs");
    EXPECT_EQ(runTool({TESSARIL_TOOL, "--port", line_, "--baud", "115200", "--fast", "--log-dir",
                       logs, "--operator", "Ana"},
                      420),
              0)
        << transcript();
    std::vector<nlohmann::json> records;
    std::istringstream lines(readFile(logs + "/attempts.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        ASSERT_NO_THROW(records.push_back(nlohmann::json::parse(line))) << line;
    }
    ASSERT_EQ(records.size(), 1U) << transcript();
    EXPECT_EQ(records[0].at("status"), 0);
    EXPECT_EQ(records[0].at("device"), line_);
    EXPECT_EQ(records[0].at("firmware_after"), "1.0.10");
    EXPECT_EQ(records[0].at("operator"), "Ana");
    EXPECT_EQ(records[0].at("attempt_id").get<std::string>().substr(14, 1), "7");
    const std::string csv = readFile(logs + "/attempts.csv");
    const size_t headerEnd = csv.find("\r\n");
    ASSERT_NE(headerEnd, std::string::npos) << csv;
    const std::string row = csv.substr(headerEnd + 2);
    EXPECT_EQ(row.find("\r\n"), row.size() - 2) << csv;  // one row
    EXPECT_NE(row.find(records[0].at("attempt_id").get<std::string>() + ",,Ana,,\r\n"),
              std::string::npos)
        << csv;
}

// --identify on a real line: the unit is found and identified, the images an
// update would send are announced as the flat images are, and the unit logs
// no command past its identification.
TEST_F(EndToEnd, LinuxToolIdentifiesWithoutSendingAnUpdate) {
    ASSERT_NO_FATAL_FAILURE(
        startUnit({"--role", "rx", "--revision", "2", "--device", "1", "--baud", "9600"}));
    EXPECT_EQ(runTool({TESSARIL_TOOL, "--port", line_, "--identify", "--json"}, 120, "", {},
                      folder_.file("tool.err")),
              0)
        << readFile(folder_.file("tool.err"));
    std::vector<std::string> names;
    std::vector<nlohmann::json> images;
    std::istringstream lines(transcript());
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json event;
        ASSERT_NO_THROW(event = nlohmann::json::parse(line)) << line;
        names.push_back(event.at("event"));
        if (event.at("event") == "image") {
            images.push_back(event);
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"start", "port", "unit", "image", "image", "result"}));
    const Expected expected = flatImages(4);
    ASSERT_EQ(images.size(), 2U);
    EXPECT_EQ(images[0].at("length").get<size_t>(), expected.fpga.size());
    EXPECT_EQ(images[0].at("checksum").get<uint32_t>(),
              flatImageCheckSum(expected.fpga.data(), static_cast<int32_t>(expected.fpga.size())));
    EXPECT_EQ(images[1].at("length").get<size_t>(), expected.firmware.size());
    std::istringstream logged(readFile(folder_.file("commands.log")));
    for (std::string entry; std::getline(logged, entry);) {
        EXPECT_EQ(entry.find("%fw -l"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("%fw -h"), std::string::npos) << entry;
    }
    EXPECT_TRUE(readFile(folder_.file("fpga.bin")).empty());
    EXPECT_NE(readFile(folder_.file("tool.err")).find("An update would send:"), std::string::npos);
}

// Several simulated units, each on its own pseudo-terminal and folder, updated
// by one run of the tool.
class SeveralUnits : public testing::Test {
  protected:
    struct SimUnit {
        std::vector<std::string> options;
        int fpgaIndex = 0;  // the logic image it must receive; 0: none (a faulty unit)
        std::unique_ptr<TempDir> folder;
        std::unique_ptr<SimProcess> process;
        std::string line;
    };

    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

    // A unit to start, with its simulator options and the logic image it must
    // end up with.
    void addUnit(std::vector<std::string> options, int fpgaIndex) {
        SimUnit unit;
        unit.options = std::move(options);
        unit.fpgaIndex = fpgaIndex;
        units_.push_back(std::move(unit));
    }

    void startUnits() {
        for (SimUnit& unit : units_) {
            unit.folder = std::make_unique<TempDir>("unit");
            std::vector<std::string> arguments = {"--out-dir", unit.folder->path(), "--line-rate",
                                                  "--reboot-silence-ms", "20000"};
            arguments.insert(arguments.end(), unit.options.begin(), unit.options.end());
            unit.process = std::make_unique<SimProcess>(arguments);
            unit.line = unit.process->waitForPty(10000);
            ASSERT_FALSE(unit.line.empty()) << unit.process->said();
        }
    }

    // Each unit that was to be updated has both images, byte for byte.
    void expectImagesReceived() {
        for (const SimUnit& unit : units_) {
            if (unit.fpgaIndex == 0) {
                continue;
            }
            const Expected images = flatImages(unit.fpgaIndex);
            EXPECT_TRUE(readFile(unit.folder->file("fpga.bin")) ==
                        std::string(images.fpga.begin(), images.fpga.end()))
                << unit.line;
            EXPECT_TRUE(readFile(unit.folder->file("firmware.bin")) ==
                        std::string(images.firmware.begin(), images.firmware.end()))
                << unit.line;
        }
    }

    TempDir folder_{"units"};
    std::vector<SimUnit> units_;
};

TEST_F(SeveralUnits, LinuxToolUpdatesFourUnitsAtOnceOneFaulty) {
    addUnit({"--role", "tx", "--revision", "1", "--device", "4", "--baud", "115200"}, 1);
    addUnit({"--role", "rx", "--revision", "2", "--device", "1", "--baud", "9600"}, 4);
    addUnit({"--role", "tx", "--revision", "2", "--device", "1", "--baud", "9600"}, 3);
    addUnit({"--role", "rx", "--revision", "1", "--device", "4", "--baud", "115200", "--fault",
             "wrong-checksum-judged"},
            0);
    ASSERT_NO_FATAL_FAILURE(startUnits());
    std::vector<std::string> argv = {TESSARIL_TOOL, "--fast", "--json", "--log-dir",
                                     folder_.file("logs")};
    for (const SimUnit& unit : units_) {
        argv.insert(argv.end(), {"--port", unit.line});
    }
    ChildProcess tool(argv, "", folder_.file("tool.out"), {}, folder_.file("tool.err"));
    EXPECT_EQ(tool.wait(480 * 1000), EXIT_STATUS_SOME_UNITS_FAILED)
        << readFile(folder_.file("tool.err"));
    expectImagesReceived();

    // Standard output: the children's events, each with its unit's port, then
    // the summary.
    std::vector<nlohmann::json> events;
    std::istringstream lines(readFile(folder_.file("tool.out")));
    for (std::string line; std::getline(lines, line);) {
        ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(line))) << line;
    }
    ASSERT_FALSE(events.empty());
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_TRUE(events[i].contains("port")) << events[i].dump();
    }
    const nlohmann::json& summary = events.back();
    EXPECT_EQ(summary.at("event"), "summary");
    EXPECT_EQ(summary.at("status"), EXIT_STATUS_SOME_UNITS_FAILED);
    EXPECT_EQ(nlohmann::json::parse(readFile(folder_.file("logs/latest/summary.json"))).at("units"),
              summary.at("units"));
    ASSERT_EQ(summary.at("units").size(), units_.size());
    for (size_t i = 0; i < units_.size(); ++i) {
        const nlohmann::json& record = summary.at("units")[i];
        SCOPED_TRACE(record.dump());
        EXPECT_EQ(record.at("given"), units_[i].line);
        EXPECT_EQ(record.at("firmware_before"), "1.0.9");
        const std::string label = record.at("port").get<std::string>();
        EXPECT_FALSE(readFile(folder_.file("logs/latest/" + label + "-console.log")).empty());
        EXPECT_NE(readFile(folder_.file("logs/latest/" + label + "-serial.trace")).find(" TX "),
                  std::string::npos);
        if (units_[i].fpgaIndex != 0) {
            EXPECT_EQ(record.at("status"), 0);
            EXPECT_EQ(record.at("firmware_after"), "1.0.10");
            EXPECT_EQ(record.at("images")[0].at("index"), units_[i].fpgaIndex);
        } else {
            EXPECT_EQ(record.at("status"), EXIT_STATUS_UPDATE_FAILED);
            EXPECT_EQ(record.at("message"),
                      "the update failed while sending the programmable logic: Expected "
                      "response did  not matched !");
        }
    }
    // The summary table names the faulty unit and why.
    EXPECT_NE(readFile(folder_.file("tool.err")).find("3 of 4 units updated."), std::string::npos);
}

#ifdef TESSARIL_WINDOWS_EXE
TEST_F(SeveralUnits, WindowsToolUnderWineUpdatesThreeUnitsOnCom3ToCom5) {
    addUnit({"--role", "tx", "--revision", "1", "--device", "4", "--baud", "115200"}, 1);
    addUnit({"--role", "rx", "--revision", "2", "--device", "1", "--baud", "9600"}, 4);
    addUnit({"--role", "rx", "--revision", "1", "--device", "4", "--baud", "57600"}, 2);
    ASSERT_NO_FATAL_FAILURE(startUnits());
    const std::string prefix = std::string(TESSARIL_WINE_PREFIX) + "-units";
    ASSERT_EQ(
        std::system(("'" TESSARIL_SOURCE_DIR "/tests/e2e/wine-com-ports.sh' '" + prefix + "' 3 '" +
                     units_[0].line + "' 4 '" + units_[1].line + "' 5 '" + units_[2].line + "'")
                        .c_str()),
        0);
    ChildProcess tool(
        {"/usr/bin/wine", TESSARIL_WINDOWS_EXE, "--port", "COM3", "--port", "COM4", "--port",
         "COM5", "--fast", "--log-dir", folder_.file("logs")},
        "", folder_.file("tool.out"),
        {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mountmgr.sys=d"});
    const int status = tool.wait(480 * 1000);
    // A server that already ended leaves nothing to stop: only that it was run counts.
    EXPECT_NE(std::system(("WINEPREFIX='" + prefix + "' wineserver -k >/dev/null 2>&1").c_str()),
              -1);
    const std::string output = readFile(folder_.file("tool.out"));
    EXPECT_EQ(status, 0) << output;
    expectImagesReceived();
    // One line per event, each prefixed by its unit's port; the summary table.
    EXPECT_NE(output.find("[COM4] RX revision 2, firmware 1.0.9"), std::string::npos) << output;
    EXPECT_NE(output.find("[COM5] status 0: updated"), std::string::npos) << output;
    EXPECT_NE(output.find("3 of 3 units updated."), std::string::npos) << output;
    // Windows names the run's folder in latest.txt rather than by a link.
    std::string run = readFile(folder_.file("logs/latest.txt"));
    run = run.substr(0, run.find_first_of("\r\n"));
    ASSERT_FALSE(run.empty());
    const auto summary =
        nlohmann::json::parse(readFile(folder_.file("logs/" + run + "/summary.json")));
    EXPECT_EQ(summary.at("status"), 0);
    EXPECT_EQ(summary.at("units").size(), 3U);
}
#endif

TEST_F(EndToEnd, InteractiveRunWithoutInputEndsInsteadOfWaiting) {
    // No unit anywhere and nobody at the keyboard: the prompts read the end of
    // the input, and the run ends with its message instead of hanging.
    EXPECT_EQ(runTool({TESSARIL_TOOL}, 400), 255);
    const std::string output = transcript();
    const std::string end =
        "FAILED\n\r\n\rEnter the COM port number : \r\nERROR: No COM port number was entered."
        "\r\n\r\nPress any key to exit";
    ASSERT_GE(output.size(), end.size()) << output;
    EXPECT_EQ(output.substr(output.size() - end.size()), end);
}

#ifdef TESSARIL_WINDOWS_EXE
// The interactive run's whole console text for an update: the run under Wine
// compares it whole.
std::string updateTranscript(const Expected& images, const char* versionAndProduct) {
    return std::string(versionAndProduct) +
           "Preparing to Upload Programmable Logic ............ OK\r\n"
           "Sending Programmable Logic data ................... " +
           blockDisplay(static_cast<int>(images.fpga.size())) +
           "OK\r\n"
           "Preparing to Upload Firmware ...................... OK\r\n"
           "Sending data ...................................... " +
           blockDisplay(static_cast<int>(images.firmware.size())) +
           " OK\n\r\n\rPlease wait while the unit is rebooting ........... " + rebootDisplay() +
           "\b\b\b\b100%\n\r\n\rThe update was successful, the unit is now operational\r\n";
}

TEST_F(EndToEnd, WindowsToolUnderWineFindsAndUpdatesAReceiver) {
    ASSERT_NO_FATAL_FAILURE(
        startUnit({"--role", "rx", "--revision", "2", "--device", "1", "--baud", "9600"}));
    // COM3 is the unit; COM1 and COM2 do not exist.
    const std::string prefix = TESSARIL_WINE_PREFIX;
    ASSERT_EQ(std::system(("'" TESSARIL_SOURCE_DIR "/tests/e2e/wine-com-ports.sh' '" + prefix +
                           "' 3 '" + line_ + "'")
                              .c_str()),
              0);
    EXPECT_EQ(
        runTool({"/usr/bin/wine", TESSARIL_WINDOWS_EXE}, 480, "\n",
                {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mountmgr.sys=d"}),
        0);
    // A server that already ended leaves nothing to stop: only that it was run counts.
    EXPECT_NE(std::system(("WINEPREFIX='" + prefix + "' wineserver -k >/dev/null 2>&1").c_str()),
              -1);

    const Expected images = flatImages(4);
    const std::string expected =
        "\n\rYou are about to upload the firmware version 1.0.10"
        "\n\r\n\rDetecting COM port and Baud Rate..................OK\r\n"
        "COM PORT Number : 3\r\nBaud rate       : 9600 \r\n\r\n" +
        updateTranscript(
            images,
            "Checking firmware version ..............  1.00.09 \r\n"
            "Checking fpga version ..................  A7 1.02  device:1\r\n"
            "Checking product .......... RX OK\r\nVelkor 6G SDI EXTENDER RX\r\n>>\r\n") +
        "\r\nPress any key to exit";
    EXPECT_EQ(transcript(), expected);
    expectImagesReceived(images);
}
#endif

}  // namespace
}  // namespace tessaril::test
