// Turning an image text into the flat image the unit receives.

#include <cstdlib>
#include <cstring>

#include "Console.h"
#include "IntelHex.h"
#include "StringOperations.h"
#include "TessarilFwUpgrade.h"

namespace {

// One record line, ":" and the token, with room for its NUL.
constexpr size_t kLineAreaSize = 100;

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

// Places one record; false when it is malformed for its type or would land
// outside the flat image area.
bool placeRecord(const char* line, uint32_t& memoryOffset, uint32_t& imageEnd) {
    const uint8_t n = intel_hex_line_data_length(line);
    if (intel_hex_line_is_extended_linear_address_record(line) != 0) {
        if (n < 2) {
            return false;
        }
        uint8_t* data = new_u8_data_array_from_intel_hex_string(line);
        if (data == nullptr) {
            return false;
        }
        // Only the low byte of the upper address selects the 64 KB segment:
        // the unit's flash image starts at 0x80000000.
        memoryOffset = static_cast<uint32_t>(data[1]) * 65536U;
        std::free(data);
        return true;
    }
    if (intel_hex_line_is_data_record(line) != 0) {
        const uint32_t address = memoryOffset + intel_hex_line_address(line);
        if (address + n > CONCAT_BUFFER_SIZE) {
            return false;
        }
        uint8_t* data = new_u8_data_array_from_intel_hex_string(line);
        if (data == nullptr) {
            return false;
        }
        std::memcpy(gDataConcatenated + address, data, n);
        std::free(data);
        // The image runs to the end of its furthest record, so every byte of
        // every record is sent and counted.
        if (address + n > imageEnd) {
            imageEnd = address + n;
        }
        return true;
    }
    return true;  // other record types are checked and otherwise ignored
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

    char** tokens = str_split(gHexData, ":");
    if (tokens == nullptr) {
        console_print_line("\r\nNUL extractedHexLine \r");
        return 0;
    }
    uint32_t memoryOffset = 0;
    uint32_t imageEnd = 0;
    for (char** token = tokens; *token != nullptr; ++token) {
        char intelHexStringLine[kLineAreaSize];
        if (!formRecordLine(*token, intelHexStringLine) ||
            intel_hex_line_is_valid(intelHexStringLine) != INTEL_HEX_STRING_OK ||
            !placeRecord(intelHexStringLine, memoryOffset, imageEnd)) {
            reportInvalidRecord(*token);
            std::free(static_cast<void*>(tokens));
            return 0;
        }
    }
    std::free(static_cast<void*>(tokens));
    gDataConcatenatedLenght = static_cast<int32_t>(imageEnd);
    return 1;
}

uint32_t flatImageCheckSum(const uint8_t* data, int32_t length) {
    uint32_t checkSum = 0;
    for (int32_t index = 0; index < length; ++index) {
        checkSum -= data[index];
    }
    return checkSum;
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
