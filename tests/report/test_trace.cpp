// SPDX-License-Identifier: Apache-2.0
// The serial trace on the in-memory machine: real exchanges with the simulated
// unit, on virtual time, and the file they leave.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <csignal>
#endif

#include "HexText.h"
#include "ToolTest.h"
#include "UnitCommands.h"
#include "report/Report.h"
#include "report/Trace.h"

namespace tessaril::test {
namespace {

class SerialTrace : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_EQ(allocateSharedBuffers(), 1);
        ComPortAPI_SetObserver(&Trace_PortObserver());
        // Other builds run the same tests at the same time: a name of its own.
        path = (std::filesystem::temp_directory_path() /
                ("tessaril-trace-" + std::to_string(std::random_device{}()) + ".txt"))
                   .string();
    }
    void TearDown() override {
        Trace_Close();
        ComPortAPI_SetObserver(nullptr);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        ToolTest::TearDown();
    }

    std::string file() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The file's lines without their ends; a last line without its end too.
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream in(file());
        for (std::string line; std::getline(in, line);) {
            all.push_back(line);
        }
        return all;
    }

    // The lines of one kind, without the time column.
    std::vector<std::string> linesOf(const std::string& kind) const {
        std::vector<std::string> found;
        for (const std::string& line : lines()) {
            if (line.compare(10, kind.size() + 1, kind + " ") == 0) {
                found.push_back(line.substr(10));
            }
        }
        return found;
    }

    std::string path;
};

// A whole exchange: the port's life, settings, command and reply bytes in
// order, with times from the trace's start and the rate in force.
TEST_F(SerialTrace, CommandsRepliesAndThePortsLifeInOrder) {
    addUnit(1);
    std::ofstream(path) << "an older trace\n";
    machine.sleepMs(5000);  // time 0 is the trace's start, not the machine's

    ASSERT_TRUE(Trace_Open(path));
    EXPECT_TRUE(Trace_IsOn());
    Trace_Note("identifying the unit");
    ComPortAPI_SetHardwareFlowControl(0);  // stored: the port is not open yet
    ComPortAPI_SetBaudRate(115200);
    ASSERT_EQ(ComPortAPI_OpenCOM(1), 1);
    ComPortAPI_SetHardwareFlowControl(1);
    ComPortAPI_SetReadingTimeoutInMs(1000);
    EXPECT_EQ(sendCommand("%fw -p", 0, 1, VALIDATE_TX_PRODUCT_ID_STRING), 1);
    ComPortAPI_CloseCOM();

    const std::vector<std::string> expected = {
        "# TessarilFwUpgrade serial trace, format 1",
        "# ms kind baud content (docs/trace.md)",
        "        0 NOTE    9600  \"identifying the unit\"",
        "        0 OPEN  115200  COM1 \"mem:COM1\" ok",
        "        0 SET   115200  configure 8N1 cts=off read=500/500 write=60000 ok",
        "        0 PURGE 115200  ok",
        "        0 DTR   115200  ok",
        "        0 SET   115200  set 8N1 cts=on read=500/500 write=60000 ok",
        "        0 SET   115200  set 8N1 cts=on read=1000/1000 write=60000 ok",
        "        0 TX    115200  n=10 ms=0 \"%%%fw -p\\n\\r\"",
        "        0 DRAIN 115200  ms=0 ok",
        "        1 RX    115200  n=29 ms=1000 timeout=1000 "
        "\"Velkor 6G SDI EXTENDER TX\\r\\n>>\"",
        "     1001 RX    115200  n=0 ms=1000 timeout=1000 \"\"",
        "     2001 CLOSE 115200  COM1",
    };
    EXPECT_EQ(lines(), expected);

    // Once closed, the trace takes nothing more; closing again does nothing.
    Trace_Close();
    const std::string closed = file();
    ASSERT_EQ(ComPortAPI_OpenCOM(1), 1);
    Trace_Note("after the end");
    Trace_Close();
    EXPECT_FALSE(Trace_IsOn());
    EXPECT_EQ(file(), closed);
}

// Bytes as they came, NULs and all, whatever the tool makes of them; notes
// escaped the same way.
TEST_F(SerialTrace, BytesAreEscapedInFull) {
    struct Case {
        std::string text;
        const char* shown;
    };
    const Case cases[] = {
        {"plain text, 0-9 ~", "\"plain text, 0-9 ~\""},
        {"quote \" backslash \\", "\"quote \\\" backslash \\\\\""},
        {"\r\n\t", "\"\\r\\n\\t\""},
        {std::string("\x00\x01\x1f\x7f\x80\xff", 6), "\"\\x00\\x01\\x1F\\x7F\\x80\\xFF\""},
        {"", "\"\""},
    };
    ASSERT_TRUE(Trace_Open(path));
    for (const Case& c : cases) {
        Trace_Note(c.text);
    }
    const std::vector<std::string> notes = linesOf("NOTE");
    ASSERT_EQ(notes.size(), std::size(cases));
    for (size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i], std::string("NOTE    9600  ") + cases[i].shown);
    }

    openUnit(1, sim::Fault::NulInReply);
    sendCommand("%fw -p", 0, 1, VALIDATE_TX_PRODUCT_ID_STRING);
    const std::vector<std::string> replies = linesOf("RX");
    ASSERT_FALSE(replies.empty());
    EXPECT_NE(replies[0].find("\\x00"), std::string::npos) << replies[0];
    EXPECT_NE(replies[0].find("\\r\\n>>\""), std::string::npos) << replies[0];
}

// An image goes out as pieces: offset, length and the checksum so far, the
// last one the checksum the upload command announced; none of its bytes.
TEST_F(SerialTrace, DataPiecesCarryOffsetLengthAndTheRunningChecksum) {
    openUnit(1, 9600);
    std::vector<uint8_t> image;
    for (const std::string marker = "IMAGE-BYTES:"; image.size() < 25000;) {
        image.insert(image.end(), marker.begin(), marker.end());
    }
    image.resize(25000);
    const std::string announce = uploadCommand("%fw -l ", image);

    ASSERT_TRUE(Trace_Open(path));
    ComPortAPI_SetReadingTimeoutInMs(10000);
    ASSERT_EQ(sendCommand(announce.c_str(), 0, 1, "Ready"), 1);
    ComPortAPI_SetBaudRate(115200);
    ComPortAPI_SetReadingTimeoutInMs(1000);
    {
        TraceDataPieces pieces;
        TraceDataPieces nested;  // a guard inside the transfer counts as the same pieces
        ASSERT_EQ(sendData(image.data(), static_cast<int>(image.size()), 1, "SUCCESS"), 1);
    }
    sendCommand("%fw -v", 0, 0, nullptr);

    const std::vector<std::string> commands = linesOf("TX");
    ASSERT_EQ(commands.size(), 2U);
    EXPECT_EQ(commands[0], "TX      9600  n=" + std::to_string(announce.size() + 4) + " ms=0 \"%%" +
                               announce + "\\n\\r\"");
    EXPECT_EQ(commands[1], "TX    115200  n=10 ms=0 \"%%%fw -v\\n\\r\"");

    const size_t offsets[] = {0, 10240, 20480};
    const std::vector<std::string> pieces = linesOf("DATA");
    ASSERT_EQ(pieces.size(), std::size(offsets));
    for (size_t i = 0; i < pieces.size(); ++i) {
        const size_t end = i + 1 < pieces.size() ? offsets[i + 1] : image.size();
        const std::vector<uint8_t> sent(image.begin(),
                                        image.begin() + static_cast<std::ptrdiff_t>(end));
        EXPECT_EQ(pieces[i], "DATA  115200  offset=" + std::to_string(offsets[i]) +
                                 " n=" + std::to_string(end - offsets[i]) +
                                 " sum=" + std::to_string(checksumOf(sent)) + " ms=0");
    }
    EXPECT_NE(pieces.back().find(" sum=" + std::to_string(checksumOf(image)) + " "),
              std::string::npos);
    EXPECT_EQ(file().find("IMAGE-BYTES"), std::string::npos);
    const std::vector<std::string> replies = linesOf("RX");
    EXPECT_NE(std::find(replies.begin(), replies.end(),
                        "RX    115200  n=7 ms=1000 timeout=1000 \"SUCCESS\""),
              replies.end());
}

// A transfer that fails: the piece shows how much the port took, the failure
// line its cause, and the file holds it all before the trace is closed.
TEST_F(SerialTrace, TransferFailureIsTheLastLineEvenBeforeTheEnd) {
    struct Case {
        sim::Fault fault;
        const char* line;
    };
    const Case cases[] = {
        {sim::Fault::HangUpMidTransfer, "FAIL  115200  write Lost"},
        {sim::Fault::StallMidTransfer, "FAIL  115200  write Stalled"},
    };
    const std::vector<uint8_t> image = patternBytes(25000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        resetToolState();
        ASSERT_EQ(allocateSharedBuffers(), 1);
        openUnit(1, c.fault);
        ComPortAPI_SetReadingTimeoutInMs(10000);
        ASSERT_EQ(sendCommand(uploadCommand("%fw -l ", image).c_str(), 0, 1, "Ready"), 1);
        ComPortAPI_SetReadingTimeoutInMs(1000);

        ASSERT_TRUE(Trace_Open(path));
        TraceDataPieces pieces;
        EXPECT_EQ(sendData(image.data(), static_cast<int>(image.size()), 1, "SUCCESS"), 0);
        const std::string text = file();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        const std::vector<std::string> all = lines();
        ASSERT_GE(all.size(), 2U);
        EXPECT_EQ(all.back().substr(10), c.line);
        // The unit stopped halfway through the image, in the second piece.
        EXPECT_NE(all[all.size() - 2].find("DATA  115200  offset=10240 n=10240 written=2260 "),
                  std::string::npos)
            << all[all.size() - 2];
    }
}

// Opens that fail, and a rate the port refuses: the cause by name.
TEST_F(SerialTrace, FailedOpensNameTheirCause) {
    enum class Port { RefusesTheRate, Held, Absent, OwnTerminal };
    struct Case {
        Port port;
        bool testOpen;
        std::vector<std::string> lines;
    };
    // Each case on a port of its own (COM2 to COM5): what one sets up leaves the
    // others alone. The refused rate comes first: the platform names no cause for
    // a refused setting, and no earlier failure has left one with it.
    const Case cases[] = {
        {Port::RefusesTheRate,
         false,
         {"OPEN    9600  COM2 \"mem:COM2\" ok",
          "SET     9600  configure 8N1 cts=on read=500/500 write=60000 failed",
          "FAIL    9600  configure Refused", "CLOSE   9600  COM2"}},
        {Port::Held,
         true,
         {"OPEN    9600  COM3 \"mem:COM3\" test failed", "FAIL    9600  test-open Busy"}},
        {Port::Absent, false, {"OPEN    9600  COM4 \"\" failed", "FAIL    9600  open Missing"}},
        {Port::OwnTerminal,
         false,
         {"OPEN    9600  COM5 \"mem:COM5\" failed", "FAIL    9600  open OwnTerminal"}},
    };
    for (const Case& c : cases) {
        const int comNumber = 2 + static_cast<int>(c.port);
        SCOPED_TRACE(comNumber);
        switch (c.port) {
            case Port::RefusesTheRate:
                machine.attachSilentPort(comNumber);
                machine.refuseBaudRate(9600);
                break;
            case Port::Held:
                machine.holdPort(comNumber);
                break;
            case Port::Absent:
                break;
            case Port::OwnTerminal:
                machine.attachSilentPort(comNumber);
                machine.markOwnTerminal(comNumber);
                break;
        }
        ASSERT_TRUE(Trace_Open(path));
        EXPECT_EQ(c.testOpen ? ComPortAPI_TestOpenCOM(comNumber) : ComPortAPI_OpenCOM(comNumber),
                  0);
        std::vector<std::string> body = lines();
        body.erase(body.begin(), body.begin() + 2);
        for (std::string& line : body) {
            line = line.substr(10);
        }
        EXPECT_EQ(body, c.lines);
    }
}

// A trace that cannot be written never stops the run: a file that cannot be
// had is refused at the start, one that fills up ends the trace there.
TEST_F(SerialTrace, AFileThatCannotBeWrittenEndsTheTraceAndNotTheRun) {
    EXPECT_FALSE(Trace_Open(path + ".missing/trace.txt"));
    EXPECT_FALSE(Trace_IsOn());
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(Trace_Open("/dev/full"));
        EXPECT_FALSE(Trace_IsOn());
    }
#if !defined(_WIN32)
    {
        // A disk that takes not even the header: refused with the system's
        // cause, and no warning that the trace "ends here" (none began).
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const rlimit tiny{10, saved.rlim_max};
        auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        std::string reason;
        const bool opened = Trace_Open(path, &reason);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_FALSE(opened);
        EXPECT_EQ(reason, std::string("the file cannot be written: ") + std::strerror(EFBIG));
        EXPECT_FALSE(Trace_IsOn());
        EXPECT_FALSE(Trace_WriteFailed());
        EXPECT_EQ(machine.console().find("WARNING"), std::string::npos) << machine.console();
    }
    openUnit(1);
    ComPortAPI_SetReadingTimeoutInMs(1000);
    ASSERT_TRUE(Trace_Open(path));
    EXPECT_FALSE(Trace_WriteFailed());
    // The file may grow by 100 bytes more: the first lines of the exchange fit.
    const auto limit = static_cast<rlim_t>(std::filesystem::file_size(path) + 100);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const rlimit small{limit, saved.rlim_max};
    auto* const previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int identified = sendCommand("%fw -p", 0, 1, VALIDATE_TX_PRODUCT_ID_STRING);
    const bool onAfterwards = Trace_IsOn();
    Trace_Note("after the end");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(identified, 1);
    EXPECT_FALSE(onAfterwards);
    EXPECT_TRUE(Trace_WriteFailed());
    EXPECT_EQ(std::filesystem::file_size(path), limit);
    // Whole lines up to the one that did not fit.
    const std::string text = file();
    EXPECT_NE(text.find("\n        0 TX    115200  n=10 ms=0 \"%%%fw -p\\n\\r\"\n"
                        "        0 DRAIN 115200  ms=0 ok\n"),
              std::string::npos)
        << text;
    // Said once on the console, and in the run's result.
    const std::string warning = "WARNING: the serial trace " + path + " could not be written (" +
                                std::strerror(EFBIG) + "): it ends here; the update goes on.";
    EXPECT_NE(machine.console().find(warning), std::string::npos) << machine.console();
    EXPECT_EQ(machine.console().find(warning), machine.console().rfind(warning));
    machine.clearConsole();
    Report_Begin(true, ProgressStyle::Lines);
    Report_Result(EXIT_STATUS_SUCCESS, "", FailureCause{});
    EXPECT_NE(machine.console().find(std::string("\"trace\":\"incomplete: ") +
                                     std::strerror(EFBIG) + "\""),
              std::string::npos)
        << machine.console();
#endif
}

}  // namespace
}  // namespace tessaril::test
