// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "IntelHex.h"

namespace {

struct LineCase {
    const char* line;
    uint8_t valid;
    uint8_t type;
    uint8_t length;
    uint16_t address;
};

TEST(IntelHexLine, FieldsAndValidity) {
    const LineCase cases[] = {
        {":0200000480007A", 1, 4, 2, 0x0000},
        {":00000001FF", 1, 1, 0, 0x0000},
        {":00000001ff", 1, 1, 0, 0x0000},      // lower-case checksum
        {":0200001480006A", 1, 4, 2, 0x0000},  // type "14" reads as 4
        {":10010000214601360121470136007EFE09D2190140", 1, 0, 16, 0x0100},
        {":0400000580008008EF", 1, 5, 4, 0x0000},
        {":0200000480007B", 0, 4, 2, 0x0000},            // checksum off by one
        {"0200000480007A", 0, 8, 0x20, 0x0000},          // no start code: fields shift
        {":", 0, 0xFF, 0, 0},                            // nothing but the start code
        {":F", 0, 0xFF, 15, 0},                          // a length digit alone
        {":02000004807A", 0, 4, 2, 0},                   // shorter than its length says
        {":1001000021460136012147013600", 0, 0, 16, 0},  // data cut short
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(intel_hex_line_is_valid(c.line), c.valid);
        EXPECT_EQ(intel_hex_line_record_type(c.line), c.type);
        EXPECT_EQ(intel_hex_line_data_length(c.line), c.length);
        EXPECT_EQ(intel_hex_line_address(c.line), c.address);
        uint8_t* data = new_u8_data_array_from_intel_hex_string(c.line);
        EXPECT_EQ(data != nullptr, c.valid == 1);
        std::free(data);
    }
}

TEST(IntelHexLine, DataArrays) {
    uint8_t* linear = new_u8_data_array_from_intel_hex_string(":0200000480007A");
    ASSERT_NE(linear, nullptr);
    EXPECT_EQ(linear[0], 0x80);
    EXPECT_EQ(linear[1], 0x00);
    std::free(linear);
    // A record without data still gives an array: present, empty.
    uint8_t* none = new_u8_data_array_from_intel_hex_string(":00000001FF");
    EXPECT_NE(none, nullptr);
    std::free(none);
    EXPECT_EQ(intel_hex_line_is_data_record(":10010000214601360121470136007EFE09D2190140"), 1);
    EXPECT_EQ(intel_hex_line_is_extended_linear_address_record(":0200000480007A"), 1);
    EXPECT_EQ(intel_hex_line_is_extended_linear_address_record(":00000001FF"), 0);
}

TEST(IntelHexLine, EveryDamagedByteIsCaught) {
    const std::string good = ":10010000214601360121470136007EFE09D2190140";
    ASSERT_EQ(intel_hex_line_is_valid(good.c_str()), 1);
    // Each byte of the record in turn, count and checksum included.
    for (size_t position = 1; position + 1 < good.size(); position += 2) {
        std::string damaged = good;
        damaged[position + 1] = damaged[position + 1] == '0' ? '1' : '0';
        EXPECT_EQ(intel_hex_line_is_valid(damaged.c_str()), 0) << damaged;
    }
}

TEST(IntelHexLine, EveryCharacterAfterTheStartCodeIsADigit) {
    // A non-digit reads as 0, so one put in the place of a '0' leaves every
    // field and the checksum as they were: only the character test refuses it.
    const char* goodLines[] = {
        ":010000000FF0",    // a '0' in the length, address, type, data and checksum
        ":00000001FF00FF",  // characters past the record still belong to the line
    };
    const char nonDigits[] = {'/', ':', '@', 'G', '`', 'g', 'O', ' ', '\x80'};
    for (const char* good : goodLines) {
        ASSERT_EQ(intel_hex_line_is_valid(good), 1) << good;
        const std::string line = good;
        for (size_t position = 1; position < line.size(); ++position) {
            if (line[position] != '0') {
                continue;
            }
            for (const char nonDigit : nonDigits) {
                std::string damaged = line;
                damaged[position] = nonDigit;
                SCOPED_TRACE(damaged);
                EXPECT_EQ(intel_hex_line_is_valid(damaged.c_str()), 0);
                uint8_t* data = new_u8_data_array_from_intel_hex_string(damaged.c_str());
                EXPECT_EQ(data, nullptr);
                std::free(data);
            }
        }
    }
}

TEST(IntelHexLine, ChecksumArithmeticIsEightBit) {
    EXPECT_EQ(u8_checksum_from_hex_string("0200000480", 5), 0x7A);
    EXPECT_EQ(u8_checksum_from_hex_string("FF01", 2), 0x00);
    // A length byte of 0xFD sums (0xFD + 4) mod 256 = 1 byte: only the 0xFD itself.
    std::string line = ":FD";
    line += std::string(2 * 0xFD + 6, '0');
    line += "03";
    EXPECT_EQ(intel_hex_line_is_valid(line.c_str()), 1);
}

}  // namespace
