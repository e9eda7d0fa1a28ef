// SPDX-License-Identifier: Apache-2.0
#pragma once
// Hexadecimal digits and in-place string splitting, as the image texts need them.

#include <cstdint>

// The value of a hexadecimal digit (0-9, A-F, a-f); any other character gives 0.
uint8_t int_from_hex_char(char aChar);
// True for exactly the characters int_from_hex_char reads as digits.
bool is_hex_digit(char aChar);
uint8_t u8_from_hex_string(const char* inputString);

// Every character's value as a hexadecimal digit, for reading record text in
// bulk with one look-up per character: 0-15 for exactly the characters
// is_hex_digit accepts, kNotAHexDigit for any other.
constexpr uint32_t kNotAHexDigit = 0x10000;
struct HexDigitTable {
    uint32_t value[256];
};
constexpr HexDigitTable makeHexDigitTable() {
    HexDigitTable table{};
    for (uint32_t& value : table.value) {
        value = kNotAHexDigit;
    }
    for (uint32_t d = 0; d < 10; ++d) {
        table.value['0' + d] = d;
    }
    for (uint32_t d = 0; d < 6; ++d) {
        table.value['A' + d] = 10 + d;
        table.value['a' + d] = 10 + d;
    }
    return table;
}
inline constexpr HexDigitTable kHexDigitTable = makeHexDigitTable();

// The byte the two characters at `digits` write as hexadecimal digits, in bits
// 0-7; 0x10000 or more when either is not a digit. So the sum of up to 257
// pairs stays below 0x10000 when all are digits and does not when any is not:
// a run of pairs is checked once, on their sum. Reads exactly two characters
// (unlike u8_from_hex_string, it does not stop at a NUL: the caller knows they
// are there).
inline uint32_t hex_pair_value(const char* digits) {
    return (kHexDigitTable.value[static_cast<unsigned char>(digits[0])] << 4U) |
           kHexDigitTable.value[static_cast<unsigned char>(digits[1])];
}

// Adds the digits of `inputString` into `outputArray`, two per element, from the
// last digit to the first; the caller zeroes the output beforehand. The length
// is taken as 16 bits. Returns 0, writing nothing, when the digits need more
// than `arraySize` elements (an odd count needs one for its last digit too).
uint8_t u8_array_from_hex_string(uint8_t* outputArray, uint32_t arraySize, const char* inputString);
char capitalizeChar(char character);

// Splits `s` in place at any character of `ct` (strtok rules: no empty tokens).
// Returns a null-terminated array of pointers into `s`, owned by the caller (free()),
// or nullptr when `s` or `ct` is absent or `s` holds no token.
char** str_split(char* s, const char* ct);
