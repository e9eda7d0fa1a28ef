// SPDX-License-Identifier: Apache-2.0
// Turning an image text into the flat image the unit receives.

#include <cstdint>
#include <cstring>

#include "IntelHex.h"
#include "StringOperations.h"
#include "TessarilFwUpgrade.h"
#include "report/Console.h"

namespace {

// One record line, ":" and the token, with room for its NUL.
constexpr size_t kLineAreaSize = 100;
// The most characters a token's record may have: the line area less ":" and NUL.
constexpr size_t kMostRecordChars = kLineAreaSize - 2;
// Digits of a record besides its data: count, address and type (8), checksum (2).
constexpr size_t kRecordOverheadDigits = 10;
// The most data bytes of a record that fits the line area.
constexpr uint32_t kMostDataBytes = (kMostRecordChars - kRecordOverheadDigits) / 2;

// One record's fields as the placement needs them.
struct Record {
    uint32_t count = 0;
    uint32_t address = 0;
    // Only the second digit of the type field counts ("14" reads as 4).
    char typeDigit = '\0';
    // A record line that fits the line area holds fewer data bytes than this;
    // aligned for the 8-byte words readPlainRecord stores.
    alignas(8) uint8_t data[kLineAreaSize / 2] = {};
};

// Where byte `k` of a group of 8 goes in the 64-bit word that is stored as the
// group's 8 bytes.
constexpr unsigned byteShift(unsigned k) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return 8U * (7U - k);
#else
    return 8U * k;
#endif
}

// Names the offending record as the text has it: ":" and the token up to its
// first line break, whole, even when it was too long for the line area.
void reportInvalidRecord(const char* token) {
    const size_t recordLength = std::strcspn(token, "\r\n");
    console_print_line("\r\n intel_hex_line_is_valid \r");
    console_printf(":%.*s", static_cast<int>(recordLength), token);
    console_print_line("\r");
}

// The record line that a token of the split text stands for: ":" + the token up
// to its first line break. False when it does not fit the line area, so a long
// line is never cut into a different record.
bool formRecordLine(const char* token, char (&line)[kLineAreaSize]) {
    const size_t recordLength = std::strcspn(token, "\r\n");
    if (recordLength + 2 > kLineAreaSize) {
        return false;
    }
    line[0] = ':';
    std::memcpy(line + 1, token, recordLength);
    line[recordLength + 1] = '\0';
    return true;
}

bool endsRecord(char c) {
    return c == '\r' || c == '\n' || c == ':';
}

// Reads, in one pass over its digits, a record of the form every image is made
// of: exactly the digits its count promises, then a line break, the next ":" or
// the text's end (`end`, the text's NUL). Returns how many digits it has, or 0
// when the record is not of that form or not valid: the general rules then
// decide (readAnyRecord). Reads nothing at or past `end`.
size_t readPlainRecord(const char* token, const char* end, Record& record) {
    const auto available = static_cast<size_t>(end - token);
    if (available < kRecordOverheadDigits) {
        return 0;
    }
    // The count is needed before anything else is read; one that is no pair
    // of digits is above kMostDataBytes as well.
    const uint32_t count = hex_pair_value(token);
    if (count > kMostDataBytes) {
        return 0;
    }
    const size_t digits = kRecordOverheadDigits + size_t{2} * count;
    if (digits > available || (digits < available && !endsRecord(token[digits]))) {
        return 0;
    }
    const uint32_t addressHigh = hex_pair_value(token + 2);
    const uint32_t addressLow = hex_pair_value(token + 4);
    // The sum of count, address, type, data and checksum ends in 0x00 in a valid
    // record, and stays below 0x10000 while every character is a digit.
    uint32_t sum = count + addressHigh + addressLow + hex_pair_value(token + 6);
    const char* pair = token + 8;
    uint32_t i = 0;
    // Eight bytes at a time are gathered in a register and stored as one word,
    // and placed the same way: a wide read of many narrow stores would stall.
    for (; i + 8 <= count; i += 8) {
        uint64_t word = 0;
        for (unsigned k = 0; k < 8; ++k, pair += 2) {
            const uint32_t value = hex_pair_value(pair);
            sum += value;
            word |= uint64_t{value} << byteShift(k);  // bits above 0xFF only when refused
        }
        std::memcpy(record.data + i, &word, sizeof(word));
    }
    for (; i < count; ++i, pair += 2) {
        const uint32_t value = hex_pair_value(pair);
        sum += value;
        record.data[i] = static_cast<uint8_t>(value);
    }
    sum += hex_pair_value(pair);  // the checksum
    if ((sum & 0xFFFF00FFU) != 0) {
        return 0;
    }
    record.count = count;
    record.address = (addressHigh << 8U) | addressLow;
    record.typeDigit = token[7];
    return digits;
}

// Reads the record a token stands for by the rules every record line is held to
// (intel_hex_line_is_valid): characters after the checksum, for one, are part
// of the line and the checksum is its last two digits. `token` ends at its NUL.
bool readAnyRecord(const char* token, Record& record) {
    char line[kLineAreaSize];
    if (!formRecordLine(token, line) || intel_hex_line_is_valid(line) != INTEL_HEX_STRING_OK) {
        return false;
    }
    // A valid line is all digits and holds all its data, so every pair read
    // here lies within it.
    record.count = hex_pair_value(line + 1);
    record.address = (hex_pair_value(line + 3) << 8U) | hex_pair_value(line + 5);
    record.typeDigit = line[8];
    for (uint32_t i = 0; i < record.count; ++i) {
        record.data[i] = static_cast<uint8_t>(hex_pair_value(line + 9 + size_t{2} * i));
    }
    return true;
}

// Places one record; false, with nothing changed, when it is malformed for its
// type or would land outside the flat image area.
bool placeRecord(const Record& record, uint32_t& memoryOffset, uint32_t& imageEnd) {
    if (record.typeDigit == '4') {  // extended linear address
        if (record.count < 2) {
            return false;
        }
        // Only the low byte of the upper address selects the 64 KB segment:
        // the unit's flash image starts at 0x80000000.
        memoryOffset = static_cast<uint32_t>(record.data[1]) * 65536U;
        return true;
    }
    if (record.typeDigit == '0') {  // data
        const uint32_t address = memoryOffset + record.address;
        const uint32_t recordEnd = address + record.count;
        if (recordEnd > static_cast<uint32_t>(CONCAT_BUFFER_SIZE)) {
            return false;
        }
        // In 8-byte pieces, as readPlainRecord stored them, each a fixed-size
        // copy the compiler makes one move, rather than a library call per record.
        uint8_t* target = gDataConcatenated + address;
        uint32_t copied = 0;
        for (; copied + 8 <= record.count; copied += 8) {
            std::memcpy(target + copied, record.data + copied, 8);
        }
        for (; copied < record.count; ++copied) {
            target[copied] = record.data[copied];
        }
        // The image runs to the end of its furthest record, so every byte of
        // every record is sent and counted.
        if (recordEnd > imageEnd) {
            imageEnd = recordEnd;
        }
        return true;
    }
    return true;  // other record types are checked and otherwise ignored
}

// The text is split in place at ":", by str_split's rules: runs of ":" hold no
// token, and only the ":" that ends a token becomes a NUL. These walk that split.
char* skipSeparators(char* cursor, const char* end) {
    while (cursor != end && *cursor == ':') {
        ++cursor;
    }
    return cursor;
}

char* tokenEnd(char* cursor, const char* end) {
    while (cursor != end && *cursor != ':') {
        ++cursor;
    }
    return cursor;
}

// Splits what is left of the text after a refused record, as the whole text is
// split whatever its records hold.
void splitRest(char* cursor, const char* end) {
    for (cursor = skipSeparators(cursor, end); cursor != end;
         cursor = skipSeparators(cursor + 1, end)) {
        cursor = tokenEnd(cursor, end);
        if (cursor == end) {
            return;
        }
        *cursor = '\0';
    }
}

}  // namespace

uint8_t StrRemoveNL(char* str, char ch) {
    for (char* c = str; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') {
            *c = ch;
            if (ch == '\0') {
                break;  // the string ends here now
            }
        }
    }
    return 1;
}

int ValidateFwAndConcatenateData(char* gHexData) {
    std::memset(gDataConcatenated, 0xFF, static_cast<size_t>(CONCAT_BUFFER_SIZE));
    gDataConcatenatedLenght = 0;

    char* const end = gHexData == nullptr ? nullptr : gHexData + std::strlen(gHexData);
    char* token = gHexData == nullptr ? nullptr : skipSeparators(gHexData, end);
    if (token == end) {
        console_print_line("\r\nNUL extractedHexLine \r");
        return 0;
    }
    // One pass over the text: each token is split off, read and placed in turn.
    uint32_t memoryOffset = 0;
    uint32_t imageEnd = 0;
    Record record;
    while (true) {
        const size_t digits = readPlainRecord(token, end, record);
        const bool placed = digits != 0 && placeRecord(record, memoryOffset, imageEnd);
        // The token runs to the next ":"; what follows a record's digits in it
        // (its line break) is no part of the record.
        char* separator = tokenEnd(token + digits, end);
        if (separator != end) {
            *separator = '\0';
        }
        if (!placed &&
            !(readAnyRecord(token, record) && placeRecord(record, memoryOffset, imageEnd))) {
            reportInvalidRecord(token);
            if (separator != end) {
                splitRest(separator + 1, end);
            }
            return 0;
        }
        if (separator == end) {
            break;
        }
        token = skipSeparators(separator + 1, end);
        if (token == end) {
            break;
        }
    }
    gDataConcatenatedLenght = static_cast<int32_t>(imageEnd);
    return 1;
}

uint32_t flatImageCheckSum(const uint8_t* data, int32_t length) {
    const size_t count = length > 0 ? static_cast<size_t>(length) : 0;
    // Summed in blocks of a fixed size, which the compiler turns into wide vector
    // adds; 256 bytes sum to at most 65280, so a block's sum is kept in 16 bits,
    // twice as many per vector as in 32. The rest byte by byte.
    constexpr size_t kBlock = 256;
    uint32_t sum = 0;
    size_t index = 0;
    for (; index + kBlock <= count; index += kBlock) {
        uint16_t blockSum = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            blockSum = static_cast<uint16_t>(blockSum + data[index + i]);
        }
        sum += blockSum;
    }
    for (; index < count; ++index) {
        sum += data[index];
    }
    return 0U - sum;
}

int assembleFlatImage(char* imageText, FlatImage& image) {
    image = FlatImage{};
    if (ValidateFwAndConcatenateData(imageText) == 0) {
        return 0;
    }
    gDataConcatenatedCheckSum = flatImageCheckSum(gDataConcatenated, gDataConcatenatedLenght);
    image.data = gDataConcatenated;
    image.length = gDataConcatenatedLenght;
    image.checkSum = gDataConcatenatedCheckSum;
    return 1;
}
