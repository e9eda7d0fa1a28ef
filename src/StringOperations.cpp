// SPDX-License-Identifier: Apache-2.0
#include "StringOperations.h"

#include <cstdlib>
#include <cstring>

#include "report/Console.h"

uint8_t int_from_hex_char(char aChar) {
    if (aChar >= '0' && aChar <= '9') {
        return static_cast<uint8_t>(aChar - '0');
    }
    if (aChar >= 'A' && aChar <= 'F') {
        return static_cast<uint8_t>(aChar - 'A' + 10);
    }
    if (aChar >= 'a' && aChar <= 'f') {
        return static_cast<uint8_t>(aChar - 'a' + 10);
    }
    return 0;  // not a digit: read as 0, no error is signalled
}

bool is_hex_digit(char aChar) {
    return (aChar >= '0' && aChar <= '9') || (aChar >= 'A' && aChar <= 'F') ||
           (aChar >= 'a' && aChar <= 'f');
}

uint8_t u8_from_hex_string(const char* inputString) {
    if (inputString[0] == '\0' || inputString[1] == '\0') {
        return int_from_hex_char(inputString[0]);
    }
    return static_cast<uint8_t>(int_from_hex_char(inputString[0]) * 16 +
                                int_from_hex_char(inputString[1]));
}

uint8_t u8_array_from_hex_string(uint8_t* outputArray, uint32_t arraySize,
                                 const char* inputString) {
    // The length is taken as 16 bits, as the callers of this routine always had it.
    const auto length = static_cast<uint16_t>(std::strlen(inputString));
    // Every element the digits touch, the half-filled last one of an odd count
    // included (counted in 32 bits, so 65535 digits need 32768).
    if ((static_cast<uint32_t>(length) + 1U) / 2U > arraySize) {
        return 0;
    }
    // Walk from the last digit to the first; the first digit of each pair is the
    // high half, so an odd-length string reads as if a 0 followed its last digit.
    // The caller zeroes the output beforehand.
    for (uint32_t i = length; i >= 1; --i) {
        const uint8_t digit = int_from_hex_char(inputString[i - 1]);
        const unsigned shift = (i % 2 == 1) ? 4U : 0U;
        outputArray[(i - 1) / 2] =
            static_cast<uint8_t>(outputArray[(i - 1) / 2] + (digit << shift));
    }
    return 1;
}

char capitalizeChar(char character) {
    if (character >= 'a' && character <= 'z') {
        return static_cast<char>(character - 'a' + 'A');
    }
    return character;
}

namespace {

[[noreturn]] void outOfMemory(char** tokens) {
    console_print_line("Memoire insuffisante");
    std::free(tokens);
    // The image cannot be read without its token list: a run that got here failed.
    std::exit(EXIT_FAILURE);
}

bool isSeparator(char c, const char* ct) {
    return c != '\0' && std::strchr(ct, c) != nullptr;
}

}  // namespace

char** str_split(char* s, const char* ct) {
    if (s == nullptr || ct == nullptr) {
        return nullptr;
    }
    size_t capacity = 1;
    auto** tokens = static_cast<char**>(std::malloc(capacity * sizeof(char*)));
    if (tokens == nullptr) {
        outOfMemory(tokens);
    }
    size_t count = 0;
    char* cursor = s;
    while (true) {
        while (isSeparator(*cursor, ct)) {
            ++cursor;
        }
        if (*cursor == '\0') {
            break;
        }
        char* token = cursor;
        while (*cursor != '\0' && !isSeparator(*cursor, ct)) {
            ++cursor;
        }
        const bool more = (*cursor != '\0');
        if (more) {
            *cursor = '\0';  // only the separator that ends the token is overwritten
            ++cursor;
        }
        if (count + 1 >= capacity) {
            capacity *= 2;
            auto** grown = static_cast<char**>(std::realloc(tokens, capacity * sizeof(char*)));
            if (grown == nullptr) {
                outOfMemory(tokens);
            }
            tokens = grown;
        }
        tokens[count++] = token;
        if (!more) {
            break;
        }
    }
    if (count == 0) {
        // No token at all: the caller treats this as a text it cannot split.
        std::free(tokens);
        return nullptr;
    }
    tokens[count] = nullptr;
    return tokens;
}
