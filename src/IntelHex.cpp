// SPDX-License-Identifier: Apache-2.0
#include "IntelHex.h"

#include <cstdlib>
#include <cstring>

#include "StringOperations.h"

namespace {

// Characters of a record beyond its data: ":" + length, address, type, checksum.
constexpr size_t kRecordOverheadChars = 11;

// A line must hold every character its length byte promises; otherwise its
// checksum and data would be read from outside it.
bool holdsWholeRecord(const char* line) {
    const size_t length = std::strlen(line);
    if (length < kRecordOverheadChars) {
        return false;
    }
    return length >= size_t{2} * intel_hex_line_data_length(line) + kRecordOverheadChars;
}

// Every character after the start code, to the line's end, must be a digit:
// any other one would read as 0 and could pass the checksum with wrong data.
bool onlyHexDigitsAfterStartCode(const char* line) {
    for (const char* c = line + 1; *c != '\0'; ++c) {
        if (!is_hex_digit(*c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint8_t intel_hex_start_code_present(const char* intelHexString) {
    return intelHexString[0] == ':' ? 1 : 0;
}

uint8_t intel_hex_line_data_length(const char* intelHexString) {
    if (intelHexString[0] == '\0') {
        return 0;
    }
    return u8_from_hex_string(intelHexString + 1);  // reads no further than the line's end
}

uint16_t intel_hex_line_address(const char* intelHexString) {
    if (intel_hex_line_is_valid(intelHexString) != INTEL_HEX_STRING_OK) {
        return 0;
    }
    return static_cast<uint16_t>(u8_from_hex_string(intelHexString + 3) * 256 +
                                 u8_from_hex_string(intelHexString + 5));
}

uint8_t intel_hex_line_record_type(const char* intelHexString) {
    if (std::strlen(intelHexString) < 9) {
        return 0xFF;  // no type field at all: no known record type
    }
    // Only the second digit of the type field counts.
    return static_cast<uint8_t>(intelHexString[8] - '0');
}

uint8_t intel_hex_line_is_data_record(const char* intelHexString) {
    return intel_hex_line_record_type(intelHexString) == INTEL_HEX_RECORD_DATA ? 1 : 0;
}

uint8_t intel_hex_line_is_extended_linear_address_record(const char* intelHexString) {
    return intel_hex_line_record_type(intelHexString) == INTEL_HEX_RECORD_EXTENDED_LINEAR_ADDRESS
               ? 1
               : 0;
}

uint8_t intel_hex_line_is_valid(const char* intelHexString) {
    if (intel_hex_start_code_present(intelHexString) == 0 ||
        !onlyHexDigitsAfterStartCode(intelHexString) || !holdsWholeRecord(intelHexString)) {
        return INTEL_HEX_STRING_INVALID;
    }
    const uint8_t n = intel_hex_line_data_length(intelHexString);
    const size_t length = std::strlen(intelHexString);
    const uint8_t expected = u8_from_hex_string(intelHexString + length - 2);
    const uint8_t calculated =
        u8_checksum_from_hex_string(intelHexString + 1, static_cast<uint8_t>(n + 4));
    return expected == calculated ? INTEL_HEX_STRING_OK : INTEL_HEX_STRING_INVALID;
}

uint8_t* new_u8_data_array_from_intel_hex_string(const char* intelHexString) {
    if (intel_hex_line_is_valid(intelHexString) != INTEL_HEX_STRING_OK) {
        return nullptr;
    }
    const uint8_t n = intel_hex_line_data_length(intelHexString);
    // One byte more than needed, so an empty record still yields a present array.
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n) + 1));
    if (data == nullptr) {
        return nullptr;
    }
    for (uint8_t i = 0; i < n; ++i) {
        data[i] = u8_from_hex_string(intelHexString + 9 + size_t{2} * i);
    }
    return data;
}

uint8_t u8_checksum_from_hex_string(const char* hexString, uint8_t numberOfBytes) {
    uint8_t checksum = 0;
    for (uint8_t i = 0; i < numberOfBytes; ++i) {
        checksum = static_cast<uint8_t>(checksum - u8_from_hex_string(hexString + size_t{2} * i));
    }
    return checksum;
}
