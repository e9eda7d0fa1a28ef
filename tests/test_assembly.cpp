#include <cstring>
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
    // Records after the damaged line were never placed.
    EXPECT_TRUE(allFF(gDataConcatenated + 200 * 16, 100 * 16));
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
