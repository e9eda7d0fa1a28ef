// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "StringOperations.h"
#include "TessarilFwUpgrade.h"

namespace {

TEST(HexDigits, ReadAsTheImagesNeedThem) {
    struct Case {
        const char* text;
        uint8_t value;
    };
    const Case cases[] = {
        {"00", 0x00}, {"7A", 0x7A},  {"7a", 0x7A},
        {"FF", 0xFF}, {"ff", 0xFF},  {"F", 15},  // a single digit reads alone
        {"", 0},      {"1G", 16},                // a non-digit counts as 0
        {"G1", 1},    {"A7B", 0xA7},             // only the first two characters are read
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8_from_hex_string(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(int_from_hex_char('9'), 9);
    EXPECT_EQ(int_from_hex_char('c'), 12);
    EXPECT_EQ(int_from_hex_char(':'), 0);
    EXPECT_EQ(capitalizeChar('q'), 'Q');
    EXPECT_EQ(capitalizeChar('Q'), 'Q');
    EXPECT_EQ(capitalizeChar('3'), '3');
}

TEST(HexDigits, OnlyTheSixteenDigitsInEitherCase) {
    // The neighbours of each digit range, and bytes above 0x7F (negative chars).
    const char digits[] = "0123456789ABCDEFabcdef";
    const char others[] = "/:@G`g xX-\x7F\x80\xFF";
    for (const char* c = digits; *c != '\0'; ++c) {
        EXPECT_TRUE(is_hex_digit(*c)) << *c;
    }
    for (const char* c = others; *c != '\0'; ++c) {
        EXPECT_FALSE(is_hex_digit(*c)) << static_cast<int>(*c);
    }
    EXPECT_FALSE(is_hex_digit('\0'));
    // The test and the reading agree on every byte: whatever int_from_hex_char
    // turns into 0 without being '0' is refused.
    for (int value = -128; value < 128; ++value) {
        const auto c = static_cast<char>(value);
        EXPECT_EQ(is_hex_digit(c), c == '0' || int_from_hex_char(c) != 0) << value;
    }
}

TEST(HexDigits, PairValueAgreesWithTheDigitTestAndReadingOnEveryPair) {
    // The assembly reads records through hex_pair_value alone, so its table must
    // accept exactly the digits is_hex_digit accepts and give the byte
    // u8_from_hex_string gives, for every pair of bytes. A non-digit must give
    // 0x10000 or more: the assembly finds one in a record from the sum of its
    // pairs.
    for (int high = 0; high < 256; ++high) {
        for (int low = 0; low < 256; ++low) {
            const char pair[3] = {static_cast<char>(high), static_cast<char>(low), '\0'};
            const uint32_t value = hex_pair_value(pair);
            if (is_hex_digit(pair[0]) && is_hex_digit(pair[1])) {
                ASSERT_EQ(value, u8_from_hex_string(pair)) << high << ' ' << low;
            } else {
                ASSERT_GE(value, 0x10000U) << high << ' ' << low;
            }
        }
    }
}

TEST(HexDigits, ArrayFromStringFillsOnlyTheGivenSize) {
    struct Case {
        std::string text;
        uint32_t size;
        uint8_t result;
        std::vector<uint8_t> bytes;  // the whole output area afterwards
    };
    const std::string maxOddLength(65535, 'F');  // the longest length 16 bits hold
    const std::vector<Case> cases = {
        {"A1B2C3", 3, 1, {0xA1, 0xB2, 0xC3}},
        {"ABCDE", 3, 1, {0xAB, 0xCD, 0xE0}},  // odd: the last digit is a high half
        {"A", 1, 1, {0xA0}},
        {"", 0, 1, {}},
        // Refused, nothing written: one element short of what the digits need.
        {"ABCDE", 2, 0, {0x00, 0x00}},  // odd count, area of length/2 elements
        {"ABC", 1, 0, {0x00}},
        {"A", 0, 0, {}},
        {"ABCD", 1, 0, {0x00}},
        {maxOddLength, 32767, 0, std::vector<uint8_t>(32767, 0)},
        // Only the low 16 bits of the length count: 65537 digits read as 1.
        {std::string(65537, 'F'), 1, 1, {0xF0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 8) + "... (" + std::to_string(c.text.size()) +
                     " digits) into " + std::to_string(c.size));
        // Exactly `size` bytes on the heap, zeroed as the caller must: the
        // address sanitizer stops at any write past them.
        std::unique_ptr<uint8_t[]> area(new uint8_t[c.size]());
        EXPECT_EQ(u8_array_from_hex_string(area.get(), c.size, c.text.c_str()), c.result);
        EXPECT_EQ(std::vector<uint8_t>(area.get(), area.get() + c.size), c.bytes);
        // Without the sanitizer: zeroed bytes beyond the area must stay zero.
        std::vector<uint8_t> guarded(c.size + 2, 0);
        u8_array_from_hex_string(guarded.data(), c.size, c.text.c_str());
        EXPECT_EQ(guarded[c.size], 0);
        EXPECT_EQ(guarded[c.size + 1], 0);
    }
}

std::vector<std::string> split(std::string text, const char* separators) {
    std::vector<std::string> tokens;
    char** list = str_split(text.data(), separators);
    if (list == nullptr) {
        return tokens;
    }
    for (char** token = list; *token != nullptr; ++token) {
        tokens.emplace_back(*token);
    }
    std::free(static_cast<void*>(list));
    return tokens;
}

TEST(StrSplit, SkipsEmptyTokensLikeStrtok) {
    using Tokens = std::vector<std::string>;
    EXPECT_EQ(split("a::b:", ":"), (Tokens{"a", "b"}));
    EXPECT_EQ(split(":a\r\n:b\r\n", ":"), (Tokens{"a\r\n", "b\r\n"}));
    EXPECT_EQ(split("one two,three", " ,"), (Tokens{"one", "two", "three"}));
    // Many tokens: the list grows past its first slot many times over.
    std::string many;
    for (int i = 0; i < 1000; ++i) {
        many += ":" + std::to_string(i);
    }
    const Tokens tokens = split(many, ":");
    ASSERT_EQ(tokens.size(), 1000U);
    EXPECT_EQ(tokens.front(), "0");
    EXPECT_EQ(tokens.back(), "999");
}

TEST(StrSplit, OverwritesOnlyTheSeparatorThatEndsEachToken) {
    char text[] = "::ab::cd:";
    char** list = str_split(text, ":");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(text, sizeof(text) - 1), std::string("::ab\0:cd\0", 9));
    std::free(static_cast<void*>(list));
}

TEST(StrSplit, NoTextOrNoTokenGivesNoList) {
    char empty[] = "";
    char separatorsOnly[] = ":::";
    char text[] = "a";
    EXPECT_EQ(str_split(nullptr, ":"), nullptr);
    EXPECT_EQ(str_split(text, nullptr), nullptr);
    EXPECT_EQ(str_split(empty, ":"), nullptr);
    EXPECT_EQ(str_split(separatorsOnly, ":"), nullptr);
}

TEST(StrRemoveNL, ReplacesOrCutsAtLineBreaks) {
    char reply[] = "1.0.9 A7\r\n1.2 4\r\n>>";
    EXPECT_EQ(StrRemoveNL(reply, ' '), 1);
    EXPECT_STREQ(reply, "1.0.9 A7  1.2 4  >>");
    char line[] = ":00000001FF\r\n:garbage";
    StrRemoveNL(line, '\0');
    EXPECT_STREQ(line, ":00000001FF");
}

}  // namespace
