#pragma once
// Hexadecimal digits and in-place string splitting, as the image texts need them.

#include <cstdint>

// The value of a hexadecimal digit (0-9, A-F, a-f); any other character gives 0.
uint8_t int_from_hex_char(char aChar);
// True for exactly the characters int_from_hex_char reads as digits.
bool is_hex_digit(char aChar);
uint8_t u8_from_hex_string(const char* inputString);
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
