// SPDX-License-Identifier: Apache-2.0
// Text from outside (an adapter's USB strings, a unit's replies) on every path
// that prints it and in both record files: shown, never obeyed, and recorded
// exactly. And the records themselves: whole or absent, the same attempts in
// both files, with when each attempt began and its files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestIo.h"
#include "TextRecords.h"
#include "ToolTest.h"
#include "platform/PortIdentity.h"
#include "platform/PrintableText.h"
#include "units/AttemptRecords.h"
#include "units/UnitRecords.h"

namespace tessaril::test {
namespace {

using units::Json;

// What a maker may put in a serial number, or a unit down the line.
struct Hostile {
    const char* name;
    std::string text;
    std::string shown;  // as a terminal shows it
};
const Hostile kHostile[] = {
    {"ClearScreen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
    {"WindowTitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    {"CursorUpOverAnotherLine", "A1\x1b[1A\rdone", "A1\\x1b[1A\\rdone"},
    {"ControlByte", "A\x01Z", "A\\x01Z"},
    {"EightBitCsi",
     "\xc2\x9b"
     "2J",
     "\\u009b2J"},
    {"NotUtf8", "\xff\xfeZ", "\\xff\\xfeZ"},
    {"Formula", "=HYPERLINK(\"http://x\",\"ok\")", "=HYPERLINK(\"http://x\",\"ok\")"},
    {"Plus", "+1+1", "+1+1"},
    {"Minus", "-2+3", "-2+3"},
    {"At", "@SUM(A1)", "@SUM(A1)"},
    {"QuotesAndSeparators", "a\"b,c;d", "a\"b,c;d"},
    {"Path", "../../etc/passwd", "../../etc/passwd"},
    {"Utf8", "Z\xc3\xbcrich \xe2\x9c\x93", "Z\xc3\xbcrich \xe2\x9c\x93"},
    {"CommandWithQuotesAndCr", "=cmd|' /C calc'!A0\"\r", "=cmd|' /C calc'!A0\"\\r"},
};

// True when every line of `text` (its CR LF or LF aside) is printable as it
// stands: nothing in it steers a terminal.
bool printable(const std::string& text) {
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end;
        const size_t last = end > from && text[end - 1] == '\r' ? end - 1 : end;
        const std::string line = text.substr(from, last - from);
        if (printableText(line) != line) {
            return false;
        }
        from = end + 1;
    }
    return true;
}

// The cells of one RFC 4180 row (its CR LF included), as a spreadsheet reads them.
std::vector<std::string> csvCells(const std::string& row) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        if (quoted && c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            cells.emplace_back();
        } else if (!quoted && (c == '\r' || c == '\n')) {
            break;
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

size_t columnOf(const char* field) {
    const std::vector<std::string> header = csvCells(units::attemptCsvHeader());
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == field) {
            return i;
        }
    }
    ADD_FAILURE() << field << " is no column";
    return 0;
}

class OutsideText : public ToolTest, public ::testing::WithParamInterface<Hostile> {};

// The adapter's strings on every line that tells an adapter: --list-ports,
// the Adapter line, the tables and the board, the ports considered.
TEST_P(OutsideText, AnAdaptersStringsAreShownNotObeyed) {
    const Hostile& h = GetParam();
    PortIdentity identity;
    identity.usb = true;
    identity.vendorId = "0403";
    identity.productId = "6001";
    identity.serialNumber = h.text;
    identity.product = h.text;
    identity.location = "1-1.3";
    machine.attachSilentPort(3);
    machine.setIdentity(3, identity);

    EXPECT_EQ(runPortListing(false), EXIT_STATUS_SUCCESS);
    const std::string listing = machine.console();
    EXPECT_TRUE(printable(listing)) << listing;
    EXPECT_NE(listing.find("serial " + h.shown + ", location 1-1.3, product \"" + h.shown + "\""),
              std::string::npos)
        << listing;
    for (const AdapterWords style :
         {AdapterWords::Full, AdapterWords::Short, AdapterWords::RunLine}) {
        const std::string words = adapterInWords(identity, style);
        EXPECT_TRUE(printable(words)) << words;
        EXPECT_NE(words.find(h.shown), std::string::npos) << words;
    }
}

// What a unit's child tells (and through it the unit) in the parent's lines,
// its table and its plan; the records keep it exactly.
TEST_P(OutsideText, AChildsEventsAreShownNotObeyedAndRecordedExactly) {
    const Hostile& h = GetParam();
    const std::vector<Json> events = {
        {{"event", "port"},
         {"device", h.text},
         {"baud", 115200},
         {"found", h.text},
         {"adapter_serial", h.text}},
        {{"event", "unit"},
         {"role", h.text},
         {"revision", 1},
         {"firmware", h.text},
         {"model", h.text},
         {"fpga", "1.2"},
         {"device", 4}},
        {{"event", "image"}, {"phase", h.text}, {"file", h.text}, {"length", 1}, {"checksum", 2}},
        {{"event", "progress"}, {"phase", h.text}, {"percent", 40}},
        {{"event", "result"}, {"status", 5}, {"message", h.text}},
    };
    units::UnitRecord unit;
    unit.label = "COM3";
    for (const Json& event : events) {
        units::takeEvent(unit, event);
        const std::string line = units::describeEvent(event);
        EXPECT_TRUE(printable(line)) << line;
    }
    EXPECT_NE(units::describeEvent(events[1]).find(h.shown), std::string::npos);
    for (const std::string& text :
         {units::statusLine(unit, 1.0), units::failureInWords(unit), units::summaryTable({unit}),
          units::updatePlanInWords(unit), unit.phase}) {
        EXPECT_TRUE(printable(text)) << text;
    }
    unit.cause = "port-lost";  // a failure in words names the device
    EXPECT_NE(units::failureInWords(unit).find(h.shown), std::string::npos);

    TempDir dir("outside-text");
    std::string problem;
    // Who ran it and what for come from a person or a settings file, which
    // refuse such text; the records hold it safely all the same.
    units::AttemptContext context;
    context.station = h.text;
    context.operatorName = h.text;
    context.workOrder = h.text;
    context.lot = h.text;
    ASSERT_TRUE(units::appendAttempt(dir.path(), units::attemptRecord(unit, "t", context), problem))
        << problem;
    const Json line = Json::parse(readFile(dir.file("attempts.jsonl")));
    if (firstInvalidUtf8(h.text) == std::string::npos) {  // JSON holds UTF-8 exactly
        EXPECT_EQ(line.at("adapter_serial"), h.text);
        EXPECT_EQ(line.at("message"), h.text);
        EXPECT_EQ(line.at("fpga_before"), h.text + " 1.2");
        EXPECT_EQ(line.at("operator"), h.text);
        EXPECT_EQ(line.at("lot"), h.text);
    }
    const std::vector<std::string> rows = linesOf(readFile(dir.file("attempts.csv")));
    ASSERT_EQ(rows.size(), 2U);
    const std::vector<std::string> cells = csvCells(rows[1] + "\n");
    ASSERT_EQ(cells.size(), csvCells(units::attemptCsvHeader()).size()) << rows[1];
    // A cell never starts as a formula: the OWASP quote, then the value.
    const bool formula = std::string("=+-@\t\r").find(h.text.front()) != std::string::npos;
    const std::string cell = (formula ? "'" : "") + h.text;
    EXPECT_EQ(cells[columnOf("adapter_serial")], cell) << rows[1];
    EXPECT_EQ(cells[columnOf("message")], cell) << rows[1];
    EXPECT_EQ(cells[columnOf("role")], cell) << rows[1];
    for (const char* field : {"station", "operator", "work_order", "lot"}) {
        EXPECT_EQ(cells[columnOf(field)], cell) << field << ": " << rows[1];
    }
}

INSTANTIATE_TEST_SUITE_P(Strings, OutsideText, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& param) {
                             return std::string(param.param.name);
                         });

// The unit's model token in "Checking fpga version" (one word of at most 7
// characters): printable ASCII as it is, the rest shown.
class ModelToken : public ToolTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(ModelToken, IsShownNotObeyed) {
    const Hostile& h = GetParam();
    sim::UnitConfig config;
    config.model = h.text;
    openUnit(1, config);
    updateFirmware();
    const std::string& console = machine.console();
    EXPECT_NE(console.find("Checking fpga version ..................  " + h.shown +
                           " 1.02  device:4\r\n"),
              std::string::npos)
        << console;
    EXPECT_TRUE(printable(console.substr(0, console.find("Checking product")))) << console;
}

INSTANTIATE_TEST_SUITE_P(Tokens, ModelToken,
                         ::testing::Values(Hostile{"ClearScreen", "\x1b[2J", "\\x1b[2J"},
                                           Hostile{"Title", "\x1b]0;x\x07", "\\x1b]0;x\\x07"},
                                           Hostile{"NotUtf8", "\xff\xfe", "\\xff\\xfe"},
                                           Hostile{"Formula", "=1+1", "=1+1"},
                                           Hostile{"Plain", "A7", "A7"}),
                         [](const ::testing::TestParamInfo<Hostile>& param) {
                             return std::string(param.param.name);
                         });

class AttemptRecordFiles : public ToolTest {
  protected:
    units::UnitRecord attempt(const std::string& message) {
        units::UnitRecord unit;
        unit.childPort = "/dev/ttyUSB0";
        unit.status = 5;
        unit.message = message;
        return unit;
    }
    bool append(const std::string& message) {
        return units::appendAttempt(dir.path(), units::attemptRecord(attempt(message), "t", "s"),
                                    problem);
    }
    std::string jsonl() const { return readFile(dir.file("attempts.jsonl")); }
    std::string csv() const { return readFile(dir.file("attempts.csv")); }

    TempDir dir{"attempt-records"};
    std::string problem;
};

// A disk that fills up in the middle of the JSON line, then in the middle of
// the CSV row (the JSON line went in), then has room again: no line is cut,
// none is glued to the next, and both files hold the same attempts.
TEST_F(AttemptRecordFiles, AFullDiskCutsNoRecordAndGluesNone) {
    ASSERT_TRUE(append("first")) << problem;
    const std::string jsonBefore = jsonl();
    const std::string csvBefore = csv();
    // The row is written first, the journal's line once the row is on the disk.
    const size_t rowLength = csvBefore.size() - units::attemptCsvHeader().size();

    machine.limitDiskRoom(rowLength / 2);
    EXPECT_FALSE(append("second"));
    EXPECT_EQ(problem, dir.file("attempts.csv") + ": No space left on device");
    EXPECT_EQ(jsonl(), jsonBefore);
    EXPECT_EQ(csv(), csvBefore);

    machine.limitDiskRoom(rowLength + 10);
    EXPECT_FALSE(append("third"));
    EXPECT_EQ(problem, dir.file("attempts.jsonl") + ": No space left on device");
    EXPECT_EQ(jsonl(), jsonBefore);
    EXPECT_EQ(csv(), csvBefore) << "the row is taken back with its JSON line";

    machine.limitDiskRoom(std::nullopt);
    ASSERT_TRUE(append("fourth")) << problem;
    std::vector<std::string> messages;
    for (const std::string& line : linesOf(jsonl())) {
        messages.push_back(Json::parse(line).at("message").get<std::string>());
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"first", "fourth"}));
    const std::vector<std::string> rows = linesOf(csv());
    ASSERT_EQ(rows.size(), 3U) << csv();
    EXPECT_EQ(rows[0] + "\n", units::attemptCsvHeader());
    EXPECT_EQ(csvCells(rows[1] + "\n")[columnOf("message")], "first");
    EXPECT_EQ(csvCells(rows[2] + "\n")[columnOf("message")], "fourth");
}

// A CSV file that was made and left empty (its first append failed) gets its
// header with the next row.
TEST_F(AttemptRecordFiles, AnEmptyFileGetsTheHeader) {
    machine.limitDiskRoom(0);
    EXPECT_FALSE(append("lost"));
    EXPECT_EQ(csv(), "");
    machine.limitDiskRoom(std::nullopt);
    ASSERT_TRUE(append("kept")) << problem;
    EXPECT_EQ(csv().rfind(units::attemptCsvHeader(), 0), 0U) << csv();
    EXPECT_EQ(linesOf(csv()).size(), 2U);
}

// When the attempt began as well as when it ended, and its two files as the
// log folder reaches them: the new fields come last, in the CSV's order.
TEST_F(AttemptRecordFiles, NameTheStartAndTheAttemptsFiles) {
    units::UnitRecord unit = attempt("m");
    units::takeEvent(unit, {{"event", "start"}, {"firmware", "1.0.10"}});
    ASSERT_NE(unit.startedAt, 0);
    unit.consoleLog = "/srv/station/2026-12-14T15-04-05/COM3-console.log";
    unit.trace = "/srv/station/2026-12-14T15-04-05/COM3-serial.trace";
    const Json record = units::attemptRecord(unit, "end", "s");
    EXPECT_EQ(record.at("time"), "end");
    EXPECT_EQ(record.at("started"), units::localIsoTime(unit.startedAt));
    EXPECT_EQ(record.at("console_log"), "2026-12-14T15-04-05/COM3-console.log");
    EXPECT_EQ(record.at("trace"), "2026-12-14T15-04-05/COM3-serial.trace");
    const std::string header = units::attemptCsvHeader();
    EXPECT_EQ(header.substr(header.find(",device,")),
              ",device,started,console_log,trace,swapped,attempt_id,step,operator,work_order,"
              "lot\r\n");
    // An attempt whose child never started has no start and no files.
    const Json none = units::attemptRecord(attempt("m"), "end", "s");
    EXPECT_TRUE(none.at("started").is_null());
    EXPECT_TRUE(none.at("console_log").is_null());
    EXPECT_TRUE(none.at("trace").is_null());
}

// The step a failure names, and who ran the attempt and what for: null when
// not given or not failed, so that a reader tells "none" from an empty text.
TEST_F(AttemptRecordFiles, NameTheFailedStepAndWhoAndWhatFor) {
    units::UnitRecord failed = attempt("m");
    failed.step = "sending the programmable logic";
    units::UnitRecord skipped = attempt("already current");
    skipped.status = 0;
    skipped.cause = "already-current";
    skipped.step = "identifying the unit";
    units::AttemptContext context;
    context.station = "line-3";
    context.operatorName = "Ana";
    context.lot = "L7";

    const Json record = units::attemptRecord(failed, "end", context);
    EXPECT_EQ(record.at("step"), "sending the programmable logic");
    EXPECT_EQ(record.at("station"), "line-3");
    EXPECT_EQ(record.at("operator"), "Ana");
    EXPECT_TRUE(record.at("work_order").is_null());
    EXPECT_EQ(record.at("lot"), "L7");
    EXPECT_TRUE(units::attemptRecord(skipped, "end", context).at("step").is_null());
    const Json plain = units::attemptRecord(attempt("m"), "end", "s");
    for (const char* field : {"step", "operator", "work_order", "lot"}) {
        EXPECT_TRUE(plain.at(field).is_null()) << field;
    }
    // A new id for each record, whoever makes it.
    EXPECT_NE(record.at("attempt_id"), plain.at("attempt_id"));
    EXPECT_EQ(record.at("attempt_id").get<std::string>().size(), 36U);
}

}  // namespace
}  // namespace tessaril::test
