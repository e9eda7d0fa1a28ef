// SPDX-License-Identifier: Apache-2.0
#pragma once
// Fields and checksum of one Intel HEX / MCS record line: ":" then hex digits,
// line breaks already removed.

#include <cstdint>

#define INTEL_HEX_RECORD_DATA 0
#define INTEL_HEX_RECORD_EOF 1
#define INTEL_HEX_RECORD_EXTENDED_SEGMENT_ADDRESS 2
#define INTEL_HEX_RECORD_START_SEGMENT_ADDRESS 3
#define INTEL_HEX_RECORD_EXTENDED_LINEAR_ADDRESS 4
#define INTEL_HEX_RECORD_START_LINEAR_ADDRESS 5

#define INTEL_HEX_STRING_OK 1
#define INTEL_HEX_STRING_INVALID 0

uint8_t intel_hex_start_code_present(const char* intelHexString);
uint8_t intel_hex_line_data_length(const char* intelHexString);
uint16_t intel_hex_line_address(const char* intelHexString);
uint8_t intel_hex_line_record_type(const char* intelHexString);
uint8_t intel_hex_line_is_data_record(const char* intelHexString);
uint8_t intel_hex_line_is_extended_linear_address_record(const char* intelHexString);
// OK when the line is ":" followed by hexadecimal digits only, to its end, at
// least as many as its length byte promises, and its last two digits are the
// checksum of its length, address, type and data. The count of bytes summed is
// the length byte plus 4 in 8 bits, so a length of 252 or more sums fewer: such
// a line is longer than any image line the tool assembles.
uint8_t intel_hex_line_is_valid(const char* intelHexString);
// A new array of the record's data bytes (owned by the caller, free()), or nullptr
// when the line is not valid. A record without data gives an empty, present array.
uint8_t* new_u8_data_array_from_intel_hex_string(const char* intelHexString);

uint8_t u8_checksum_from_hex_string(const char* hexString, uint8_t numberOfBytes);
