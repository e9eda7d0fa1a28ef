// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as one record line of an image (the field readers, the
// validity check, the data array) and as a whole image text (the assembly into
// the flat image). Each routine takes a C string: the input up to its first NUL,
// held in a block of exactly that size, so a read past the line's end is caught
// by AddressSanitizer rather than landing in the tool's own padding.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "IntelHex.h"
#include "ScriptedPlatform.h"
#include "TessarilFwUpgrade.h"

namespace {

[[noreturn]] void broken(const char* invariant) {
    std::fprintf(stderr, "\nInvariant broken: %s\n", invariant);
    std::abort();
}

char* exactString(const uint8_t* data, size_t size) {
    const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    auto* text = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(text, data, length);
    text[length] = '\0';
    return text;
}

// The value of one hexadecimal digit (a valid line holds no other character).
uint8_t digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    return static_cast<uint8_t>((c | 0x20) - 'a' + 10);
}

void checkRecordLine(const char* line) {
    const size_t length = std::strlen(line);
    // The field readers on any text at all: only the sanitizers judge these.
    intel_hex_start_code_present(line);
    intel_hex_line_address(line);
    intel_hex_line_is_data_record(line);
    intel_hex_line_is_extended_linear_address_record(line);
    u8_checksum_from_hex_string(line, static_cast<uint8_t>(std::min<size_t>(length / 2, 255)));
    const uint8_t count = intel_hex_line_data_length(line);

    const bool valid = intel_hex_line_is_valid(line) == INTEL_HEX_STRING_OK;
    uint8_t* data = new_u8_data_array_from_intel_hex_string(line);
    if (valid != (data != nullptr)) {
        broken("a line gives a data array exactly when it is valid");
    }
    if (!valid) {
        return;
    }
    // A non-digit would read as 0 and could pass the checksum with wrong data.
    if (std::strspn(line + 1, "0123456789ABCDEFabcdef") != length - 1) {
        broken("a valid line is its start code and hexadecimal digits only");
    }
    // ":", length, address and type (9 characters), the data, the checksum (2).
    if (length < size_t{11} + size_t{2} * count) {
        broken("a valid line holds every character its length byte promises");
    }
    // Every one of the `count` bytes is read, so an array any shorter is caught,
    // and each must be the byte its two digits write.
    for (size_t i = 0; i < count; ++i) {
        const char* pair = line + 9 + 2 * i;
        const auto expected = static_cast<uint8_t>(digitValue(pair[0]) * 16 + digitValue(pair[1]));
        if (data[i] != expected) {
            broken("a valid line's data array holds the record's data bytes");
        }
    }
    std::free(data);
}

void checkImageText(char* text) {
    static const std::vector<uint8_t> kErased(static_cast<size_t>(CONCAT_BUFFER_SIZE), 0xFF);
    static const uint8_t kZeros[CONCAT_BUFFER_ALLOCATION - CONCAT_BUFFER_SIZE] = {};

    FlatImage image;
    const int assembled = assembleFlatImage(text, image);
    if (assembled != 0) {
        if (assembled != 1 || image.data != gDataConcatenated ||
            image.length != gDataConcatenatedLenght) {
            broken("an assembled image is the flat image area and its length");
        }
        if (image.length < 0 || image.length > CONCAT_BUFFER_SIZE) {
            broken("the flat image's length lies within 0 and 4,194,304");
        }
        // What the records placed lies within the length, so all of it is sent.
        const auto length = static_cast<size_t>(image.length);
        if (std::memcmp(gDataConcatenated + length, kErased.data(),
                        static_cast<size_t>(CONCAT_BUFFER_SIZE) - length) != 0) {
            broken("every byte beyond the flat image's length is still erased (0xFF)");
        }
    }
    if (std::memcmp(gDataConcatenated + CONCAT_BUFFER_SIZE, kZeros, sizeof(kZeros)) != 0) {
        broken("the 16 bytes beyond the flat image area stay zero");
    }
}

tessaril::fuzz::ScriptedPlatform quietMachine;  // swallows the assembly's messages

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessaril::installPlatform(&quietMachine);
    if (allocateSharedBuffers() == 0) {
        std::fprintf(stderr, "fuzz_record_line: no memory for the shared buffers\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* line = exactString(data, size);
    checkRecordLine(line);
    std::free(line);

    char* text = exactString(data, size);
    checkImageText(text);
    std::free(text);
    return 0;
}
