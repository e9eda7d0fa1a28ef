/*
 * Calls the hex-reading and text-splitting helpers directly on small literal inputs, with no unit
 * or port involved. The hex cases fix how lenient the readers are: a non-digit gives 0 and no
 * error, so a zero result does not prove the text was valid. The splitting cases go through
 * split(), except where a test needs the raw list or the altered text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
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
    // The first character is the high half: "1G" is 1 * 16 + 0 = 16, while "G1" is 0 * 16 + 1 = 1.
    const Case cases[] = {
        {"00", 0x00}, {"7A", 0x7A}, {"7a", 0x7A}, {"FF", 0xFF}, {"ff", 0xFF},
        {"F", 15},     // a single digit reads alone
        {"", 0},
        {"1G", 16},    // a non-digit counts as 0
        {"G1", 1},
        {"A7B", 0xA7},  // only the first two characters are read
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

TEST(HexDigits, ArrayFromStringWalksFromTheEnd) {
    uint8_t even[3] = {};
    ASSERT_EQ(u8_array_from_hex_string(even, 3, "A1B2C3"), 1);
    EXPECT_EQ(even[0], 0xA1);
    EXPECT_EQ(even[1], 0xB2);
    EXPECT_EQ(even[2], 0xC3);

    // An odd length fills one element more than the size test allows for.
    uint8_t odd[3] = {};
    ASSERT_EQ(u8_array_from_hex_string(odd, 2, "ABCDE"), 1);
    EXPECT_EQ(odd[0], 0xAB);
    EXPECT_EQ(odd[1], 0xCD);
    // The unpaired last digit lands in the high half, unlike a lone "F" above, which reads as 15.
    EXPECT_EQ(odd[2], 0xE0);

    uint8_t small[1] = {};
    // Four digits need two elements, so the call is refused before it writes anything.
    EXPECT_EQ(u8_array_from_hex_string(small, 1, "ABCD"), 0);
    EXPECT_EQ(small[0], 0);
}

// Takes the text by value because str_split writes into it. A null list comes back as an empty
// vector.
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
    // Only the given separators split, so line breaks stay on their tokens.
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
    // The explicit length 9 makes the comparison run past the embedded terminators at positions 4
    // and 8.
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
    // "\r\n" becomes two spaces, since each character is replaced separately.
    EXPECT_STREQ(reply, "1.0.9 A7  1.2 4  >>");
    char line[] = ":00000001FF\r\n:garbage";
    StrRemoveNL(line, '\0');
    EXPECT_STREQ(line, ":00000001FF");
}

}  // namespace
