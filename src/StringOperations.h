#pragma once
// Hexadecimal digits and in-place string splitting, as the image texts need them.

#include <cstdint>

uint8_t int_from_hex_char(char aChar);
uint8_t u8_from_hex_string(const char* inputString);
uint8_t u8_array_from_hex_string(uint8_t* outputArray, uint32_t arraySize, const char* inputString);
char capitalizeChar(char character);

// Splits `s` in place at any character of `ct` (strtok rules: no empty tokens).
// Returns a null-terminated array of pointers into `s`, owned by the caller (free()),
// or nullptr when `s` or `ct` is absent or `s` holds no token.
char** str_split(char* s, const char* ct);
