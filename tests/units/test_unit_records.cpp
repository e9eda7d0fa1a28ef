// SPDX-License-Identifier: Apache-2.0
// What the parent of several units makes of their events: the names their
// files get, the records, the lines and the summary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "units/UnitRecords.h"

namespace units {
namespace {

// A port's name becomes a file name inside the log folder, whatever it is.
TEST(UnitLabels, StayInsideTheLogFolder) {
    struct Case {
        const char* port;
        // Labels that earlier units of the same run already hold. A clash gets a number from 2
        // upwards until one is free, so with ttyUSB0 and ttyUSB0-2 both taken the next is
        // ttyUSB0-3.
        std::vector<std::string> taken;
        const char* label;
    };
    // A bare number gains the COM prefix, and a separator or colon kept in the label becomes an
    // underscore: /dev/pts/7 gives pts_7. Parent steps never survive, and a name with nothing
    // usable left, such as /dev/.., falls back to "port".
    const Case cases[] = {
        {"3", {}, "COM3"},
        {"COM4", {}, "COM4"},
        {"/dev/ttyUSB0", {}, "ttyUSB0"},
        {"/dev/pts/7", {}, "pts_7"},
        {"\\\\.\\COM12", {}, "COM12"},
        {"/dev/../../etc/passwd", {}, "passwd"},
        {"/dev/serial/by-id/usb-FTDI_ab:cd-if00", {}, "usb-FTDI_ab_cd-if00"},
        {"/dev/..", {}, "port"},
        {"/dev/ttyUSB0", {"ttyUSB0"}, "ttyUSB0-2"},
        {"/other/ttyUSB0", {"ttyUSB0", "ttyUSB0-2"}, "ttyUSB0-3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(labelFor(c.port, c.taken), c.label) << c.port;
    }
}

// Parsing throws on malformed text, so the odd events below are valid JSON whose fields are
// missing or wrong, not broken lines.
Json event(const char* text) {
    return Json::parse(text);
}

// A whole update's events, as a child writes them, fill the unit's record.
TEST(UnitRecords, EventsFillTheRecordAndTheSummary) {
    UnitRecord unit;
    unit.given = "/dev/ttyUSB1";
    unit.childPort = "/dev/ttyUSB1";
    unit.label = "ttyUSB1";
    // Only the unit event carries 1.0.9, so firmware_before must come from there and not from the
    // start event, which already names 1.0.10.
    const char* const lines[] = {
        R"({"event":"start","t":0.0,"firmware":"1.0.10","fast":false})",
        R"({"event":"port","t":1.1,"com":2,"device":"/dev/ttyUSB1","baud":9600,"found":"probed"})",
        R"({"event":"unit","t":1.4,"role":"RX","revision":2,"identity":"x","firmware":"1.0.9","model":"A7","fpga":"1.2","device":1,"seconds":0.3})",
        R"({"event":"image","t":1.5,"phase":"logic","index":4,"file":"f.mcs","length":10,"checksum":4294967295})",
        R"({"event":"progress","t":2.0,"phase":"logic","bytes":5,"total":10,"percent":50})",
        R"({"event":"image","t":3.0,"phase":"firmware","index":0,"file":"m.hex","length":4,"checksum":7})",
        R"({"event":"restart","t":9.0,"seen":true,"seconds":5.0,"text":"[ ok\r\n>>"})",
        R"({"event":"verified","t":9.1,"firmware":"1.0.10","expected":"1.0.10","matches":true,"seconds":0.1})",
        R"({"event":"result","t":9.2,"status":0,"message":"updated","seconds":9.2})",
    };
    for (const char* line : lines) {
        takeEvent(unit, event(line));
        // Phase and percent are the unit's live state, so they are checked right after the
        // progress event, before the later firmware image and restart events are taken.
        if (std::string(line).find("progress") != std::string::npos) {
            EXPECT_EQ(unit.phase, "logic");
            EXPECT_EQ(unit.percent, 50);
        }
    }
    // Role and revision come straight from the unit event, but no event spells out XC7A35: the
    // part name has to be derived.
    EXPECT_EQ(variantOf(unit), "RX rev 2 XC7A35");
    const Json record = summaryRecord(unit);
    EXPECT_EQ(record.at("port"), "ttyUSB1");
    EXPECT_EQ(record.at("given"), "/dev/ttyUSB1");
    EXPECT_EQ(record.at("device"), "/dev/ttyUSB1");
    EXPECT_EQ(record.at("baud"), 9600);
    EXPECT_EQ(record.at("firmware_before"), "1.0.9");
    EXPECT_EQ(record.at("firmware_after"), "1.0.10");
    // This must be an ASSERT: indexing a const JSON array past its end, as the next lines would
    // with fewer images, is undefined.
    ASSERT_EQ(record.at("images").size(), 2U);
    // The largest 32-bit value, which would turn into -1 if the checksum passed through a signed
    // 32-bit integer.
    EXPECT_EQ(record.at("images")[0].at("checksum").get<uint32_t>(), 4294967295U);
    EXPECT_EQ(record.at("images")[1].at("file"), "m.hex");
    EXPECT_EQ(record.at("status"), 0);
    // The result event's total, not the seconds of a single step: 0.3 for the unit, 5.0 for the
    // restart or 0.1 for the check.
    EXPECT_DOUBLE_EQ(record.at("seconds").get<double>(), 9.2);
    const std::string table = summaryTable({unit});
    // The spaces count: the label is padded to 12 characters and the variant to 18, which keeps
    // the columns aligned.
    EXPECT_NE(table.find("ttyUSB1     RX rev 2 XC7A35   1.0.9 -> 1.0.10"), std::string::npos)
        << table;
}

// An event that lacks a field, or carries another type, is read as empty:
// a child's odd line never stops the parent.
TEST(UnitRecords, OddEventsAreReadAsEmpty) {
    UnitRecord unit;
    takeEvent(unit, event(R"({"event":"unit","role":7,"revision":"two"})"));
    takeEvent(unit, event(R"({"event":"result"})"));
    takeEvent(unit, event(R"({"no":"event"})"));
    // Numbers no whole number holds are none.
    takeEvent(unit, event(R"({"event":"progress","phase":"logic","percent":1e300})"));
    EXPECT_EQ(unit.percent, 0);
    // This is 2^64 - 1, which a plain narrowing to int would typically turn into -1; it has to
    // read as 0 instead.
    takeEvent(unit,
              event(R"({"event":"progress","phase":"logic","percent":18446744073709551615})"));
    EXPECT_EQ(unit.percent, 0);
    EXPECT_EQ(unit.role, "");
    EXPECT_EQ(unit.revision, 0);
    EXPECT_TRUE(unit.hasResult);
    // A result without a status still counts as the unit's result, but as a failed update: reading
    // it as 0 would report a success nobody stated.
    EXPECT_EQ(unit.status, EXIT_STATUS_UPDATE_FAILED);
    EXPECT_EQ(describeEvent(event(R"({"event":"verified","matches":false,"expected":"1.0.10"})")),
              "reports firmware ?, not 1.0.10");
}

TEST(UnitRecords, EventsInWords) {
    // The byte counts are given only when the event has them, so the restart phase shows its
    // percentage alone.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"event":"progress","phase":"logic","bytes":439040,"total":1097584,"percent":40})",
         "logic 40 % (439040 of 1097584 bytes)"},
        {R"({"event":"progress","phase":"restart","percent":10})", "restart 10 %"},
        {R"({"event":"restart","seen":false,"seconds":150.0})",
         "start-up text not seen after 150.0 s"},
        {R"({"event":"result","status":4,"message":"not the one uploaded"})",
         "status 4: not the one uploaded"},
    };
    for (const auto& [line, words] : cases) {
        EXPECT_EQ(describeEvent(event(line)), words);
    }
}

}  // namespace
}  // namespace units
