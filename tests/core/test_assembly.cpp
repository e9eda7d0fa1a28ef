// SPDX-License-Identifier: Apache-2.0
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HexText.h"
#include "ToolTest.h"

namespace tessaril::test {
namespace {

class Assembly : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_EQ(allocateSharedBuffers(), 1);
    }

    // Assembles a copy of `text`; the flat image and its length are then set.
    int assemble(const std::string& text) {
        char* copy = workingCopy(text);
        const int result = ValidateFwAndConcatenateData(copy);
        std::free(copy);
        return result;
    }

    std::vector<uint8_t> flat(size_t offset, size_t count) const {
        return {gDataConcatenated + offset, gDataConcatenated + offset + count};
    }

    static bool allFF(const uint8_t* begin, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (begin[i] != 0xFF) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(Assembly, UpperAddressLowByteSelectsTheSegment) {
    const auto first = patternBytes(16, 1);
    const auto second = patternBytes(16, 2);
    ASSERT_EQ(assemble(hexText({linearAddressRecord(0x8000), dataRecord(0x8000, first),
                                linearAddressRecord(0x8001), dataRecord(0x0010, second),
                                hexRecord(5, 0, {0x80, 0x00, 0x80, 0x08}), kEndOfFile})),
              1);
    EXPECT_EQ(flat(0x8000, 16), first);
    EXPECT_EQ(flat(0x10010, 16), second);
    // Everything between and before the records stays 0xFF and is part of the image.
    EXPECT_TRUE(allFF(gDataConcatenated, 0x8000));
    EXPECT_TRUE(allFF(gDataConcatenated + 0x8010, 0x10010 - 0x8010));
    EXPECT_EQ(gDataConcatenatedLenght, 0x10020);
}

TEST_F(Assembly, LengthRunsToTheEndOfTheFurthestRecord) {
    ASSERT_EQ(assemble(hexText({dataRecord(0x0000, patternBytes(16, 3)),
                                dataRecord(0x0100, patternBytes(16, 4)), kEndOfFile})),
              1);
    EXPECT_EQ(gDataConcatenatedLenght, 0x110);
    // Out of order in the text: still the furthest end, and a short last record counts whole.
    ASSERT_EQ(assemble(hexText({dataRecord(0x0200, patternBytes(4, 5)),
                                dataRecord(0x0000, patternBytes(16, 6)), kEndOfFile})),
              1);
    EXPECT_EQ(gDataConcatenatedLenght, 0x204);
}

TEST_F(Assembly, EndOfFileOnlyGivesAnEmptyImage) {
    ASSERT_EQ(assemble(hexText({kEndOfFile})), 1);
    EXPECT_EQ(gDataConcatenatedLenght, 0);
    EXPECT_EQ(flatImageCheckSum(gDataConcatenated, 0), 0U);
}

TEST_F(Assembly, ChecksumIsZeroMinusTheSumOverTheLength) {
    ASSERT_EQ(assemble(hexText({dataRecord(0x0002, {0x01, 0x02, 0x03}), kEndOfFile})), 1);
    ASSERT_EQ(gDataConcatenatedLenght, 5);
    // Two gap bytes of 0xFF count as well.
    EXPECT_EQ(flatImageCheckSum(gDataConcatenated, gDataConcatenatedLenght),
              0U - (0xFFU + 0xFFU + 1U + 2U + 3U));
}

TEST_F(Assembly, FlatImageCarriesTheLengthAndChecksumItIsSentWith) {
    char* text = workingCopy(hexText({dataRecord(0x0002, {0x01, 0x02, 0x03}), kEndOfFile}));
    FlatImage image;
    ASSERT_EQ(assembleFlatImage(text, image), 1);
    std::free(text);
    EXPECT_EQ(image.data, gDataConcatenated);
    EXPECT_EQ(image.length, 5);
    EXPECT_EQ(image.checkSum, 0U - (0xFFU + 0xFFU + 1U + 2U + 3U));
    // The globals the rest of the run may read say the same.
    EXPECT_EQ(gDataConcatenatedLenght, image.length);
    EXPECT_EQ(gDataConcatenatedCheckSum, image.checkSum);

    text = workingCopy(hexText({":00000001FE"}));
    EXPECT_EQ(assembleFlatImage(text, image), 0);
    std::free(text);
    EXPECT_EQ(image.data, nullptr);  // nothing to send from a failed assembly
    EXPECT_EQ(image.length, 0);
}

TEST_F(Assembly, DamagedLineStopsTheAssemblyAndIsPrinted) {
    std::vector<std::string> records;
    for (uint16_t line = 0; line < 300; ++line) {
        records.push_back(dataRecord(static_cast<uint16_t>(line * 16), patternBytes(16, 7)));
    }
    std::string damaged = records[199];
    damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
    records[199] = damaged;
    records.emplace_back(kEndOfFile);
    EXPECT_EQ(assemble(hexText(records)), 0);
    EXPECT_EQ(machine.console(), "\r\n intel_hex_line_is_valid \r\n" + damaged + "\r\n");
    // Neither the damaged line, whose checksum is only known once its data is
    // read, nor the records after it were placed.
    EXPECT_TRUE(allFF(gDataConcatenated + 199 * 16, 101 * 16));
}

TEST_F(Assembly, NonDigitInARecordStopsTheAssemblyAndIsPrinted) {
    // Each damage puts a non-digit where a '0' was: read as 0 it would leave the
    // checksum right and the record would be placed as if nothing were wrong.
    struct Case {
        const char* name;
        size_t position;  // in the record, start code at 0
        char nonDigit;
    };
    const Case cases[] = {
        {"letter O for a zero in the address", 3, 'O'},
        {"letter in the data", 9, 'G'},
        {"space as the last character", 42, ' '},
    };
    const std::vector<uint8_t> data = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xB7};
    const std::string good = dataRecord(0x0010, data);
    ASSERT_EQ(good, ":1000100000112233445566778899AABBCCDDEEB730");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.clearConsole();
        std::string damaged = good;
        ASSERT_EQ(damaged[c.position], '0');
        damaged[c.position] = c.nonDigit;
        EXPECT_EQ(assemble(hexText({dataRecord(0x0000, patternBytes(16, 13)), damaged,
                                    dataRecord(0x0020, patternBytes(16, 14)), kEndOfFile})),
                  0);
        EXPECT_EQ(machine.console(), "\r\n intel_hex_line_is_valid \r\n" + damaged + "\r\n");
        EXPECT_TRUE(allFF(gDataConcatenated + 0x10, 0x20));
    }
}

TEST_F(Assembly, RecordsThatDoNotFitAreRejected) {
    struct Case {
        const char* name;
        std::string record;
    };
    const Case cases[] = {
        // 0x3F segment ends at 4 MB: a record crossing that end.
        {"data past the area", dataRecord(0xFFF8, patternBytes(16, 8))},
        {"data one byte past the area", dataRecord(0xFFF1, patternBytes(16, 8))},
        {"linear address without two bytes", hexRecord(4, 0, {0x80})},
        {"line longer than the line area", hexRecord(0, 0, patternBytes(50, 9))},  // 111 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.clearConsole();
        const std::string text = hexText({linearAddressRecord(0x003F), c.record, kEndOfFile});
        EXPECT_EQ(assemble(text), 0);
        EXPECT_EQ(machine.console(), "\r\n intel_hex_line_is_valid \r\n" + c.record + "\r\n");
        // Nothing landed in the 16 bytes beyond the area.
        EXPECT_EQ(flat(CONCAT_BUFFER_SIZE, 16), std::vector<uint8_t>(16, 0));
    }
    // The last 16 bytes of the area are fine.
    EXPECT_EQ(assemble(hexText({linearAddressRecord(0x003F),
                                dataRecord(0xFFF0, patternBytes(16, 8)), kEndOfFile})),
              1);
    EXPECT_EQ(gDataConcatenatedLenght, CONCAT_BUFFER_SIZE);
}

TEST_F(Assembly, RecordsReadByTheLineRulesWhateverTheirLayout) {
    // Each text holds the records as a record-by-record reader meets them: line
    // ends of every kind or none, odd separators, lower-case digits, characters
    // after the checksum, the type's first digit, line lengths at the limit, a
    // text that ends inside a record. `image` is the flat image it must give, or
    // empty with `refused` the record line that must be printed.
    const auto first = patternBytes(16, 21);
    const auto second = patternBytes(16, 22);
    const std::string one = dataRecord(0x0000, first);
    const std::string two = dataRecord(0x0010, second);
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    std::string lowerTwo = two;
    for (char& c : lowerTwo) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ASSERT_NE(lowerTwo, two);  // the pattern has letter digits
    const std::string checksumOfOne = one.substr(one.size() - 2);
    ASSERT_NE(checksumOfOne, "00");
    const auto longest = patternBytes(44, 23);
    const std::string line99 = dataRecord(0x0000, longest);  // 2 * 44 + 11 characters
    // 97 characters and 3 more that end in its checksum: right but for its length.
    const std::string line43 = dataRecord(0x0000, patternBytes(43, 24));
    const std::string line100 = line43 + "0" + line43.substr(line43.size() - 2);
    const std::string line101 = dataRecord(0x0000, patternBytes(45, 25));
    std::vector<uint8_t> inSegment1(0x10000, 0xFF);
    inSegment1.insert(inSegment1.end(), first.begin(), first.end());
    const std::vector<uint8_t> none;
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint8_t> image;
        std::string refused;
    };
    const std::vector<Case> cases = {
        {"CR line ends", one + "\r" + two + "\r", both, ""},
        {"LF line ends", one + "\n" + two + "\n", both, ""},
        {"no line ends, the text ends at the checksum", one + two, both, ""},
        {"a line break and text between records", one + "\r\n\r\n-- \n" + two, both, ""},
        {"'::' between records", one + "\r\n:" + two + "\r\n", both, ""},
        {"lower-case digits", one + "\r\n" + lowerTwo + "\r\n", both, ""},
        {"digits after the checksum, the last two a checksum",
         one + "00" + checksumOfOne + "\r\n" + two + "\r\n", both, ""},
        {"digits after the checksum, the last two no checksum", one + "00\r\n" + two, none,
         one + "00"},
        {"type fields 14 and 10 read as 04 and 00",
         hexRecord(0x14, 0, {0x80, 0x01}) + "\r\n" + hexRecord(0x10, 0x0000, first) + "\r\n",
         inSegment1, ""},
        {"a line of 99 characters", line99 + "\r\n", longest, ""},
        {"a line of 100 characters", line100 + "\r\n", none, line100},
        {"a line of 101 characters", line101 + "\r\n", none, line101},
        {"the text ends inside the last record", one + "\r\n" + two.substr(0, 30), none,
         two.substr(0, 30)},
        {"the text ends inside the last record's header", one + "\r\n" + two.substr(0, 6), none,
         two.substr(0, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine.clearConsole();
        // Exactly the text and its NUL: the address sanitizer stops any read past it.
        std::unique_ptr<char[]> text(new char[c.text.size() + 1]);
        std::memcpy(text.get(), c.text.c_str(), c.text.size() + 1);
        if (c.image.empty()) {
            EXPECT_EQ(ValidateFwAndConcatenateData(text.get()), 0);
            EXPECT_EQ(machine.console(), "\r\n intel_hex_line_is_valid \r\n" + c.refused + "\r\n");
        } else {
            ASSERT_EQ(ValidateFwAndConcatenateData(text.get()), 1) << machine.console();
            EXPECT_EQ(gDataConcatenatedLenght, static_cast<int32_t>(c.image.size()));
            EXPECT_EQ(flat(0, c.image.size()), c.image);
        }
    }
}

TEST_F(Assembly, NoTokenIsReported) {
    EXPECT_EQ(assemble(""), 0);
    EXPECT_EQ(machine.console(), "\r\nNUL extractedHexLine \r\n");
}

TEST_F(Assembly, SecondAssemblyLeavesNoTraceOfTheFirst) {
    ASSERT_EQ(assemble(flatText(0x30000, 10)), 1);
    ASSERT_EQ(assemble(hexText({dataRecord(0x0000, patternBytes(16, 11)), kEndOfFile})), 1);
    EXPECT_EQ(gDataConcatenatedLenght, 16);
    EXPECT_TRUE(allFF(gDataConcatenated + 16, CONCAT_BUFFER_SIZE - 16));
}

TEST_F(Assembly, ATextIsConsumedByItsAssembly) {
    char* copy = workingCopy(hexText(
        {linearAddressRecord(0x8000), dataRecord(0x8000, patternBytes(16, 12)), kEndOfFile}));
    ASSERT_EQ(ValidateFwAndConcatenateData(copy), 1);
    EXPECT_EQ(gDataConcatenatedLenght, 0x8010);
    // The second time only the first record is left: it succeeds with nothing to send.
    EXPECT_EQ(ValidateFwAndConcatenateData(copy), 1);
    EXPECT_EQ(gDataConcatenatedLenght, 0);
    std::free(copy);
}

}  // namespace
}  // namespace tessaril::test
