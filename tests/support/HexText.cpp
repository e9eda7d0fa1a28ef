// SPDX-License-Identifier: Apache-2.0
#include "HexText.h"

#include <cstdio>

namespace tessaril::test {

// Writes small hexadecimal image texts and the progress displays that tests expect, all built in
// memory as strings. flatText cuts the bytes of patternBytes into records, each passing through
// hexRecord, and hexText joins them with line ends. hexRecord does not check sizes: the count
// field is one byte, so data must stay within 255 bytes. blockDisplay and rebootDisplay stand
// apart and use backspaces to overwrite earlier percentages.
std::string hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                  static_cast<uint8_t>(address >> 8),
                                  static_cast<uint8_t>(address & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (const uint8_t byte : bytes) {
        sum = static_cast<uint8_t>(sum + byte);
    }
    // Makes all the bytes of a record add up to 0 modulo 256. For the end record the sum is 1,
    // which gives FF; a sum of 0 gives 0x100, which the cast turns into 00.
    bytes.push_back(static_cast<uint8_t>(0x100 - sum));
    std::string record = ":";
    char digits[3];
    for (const uint8_t byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02X", byte);
        record += digits;
    }
    return record;
}

std::string dataRecord(uint16_t address, const std::vector<uint8_t>& data) {
    return hexRecord(0, address, data);
}

std::string linearAddressRecord(uint16_t upper) {
    return hexRecord(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper & 0xFF)});
}

std::string hexText(const std::vector<std::string>& records) {
    std::string text;
    for (const auto& record : records) {
        text += record;
        text += "\r\n";
    }
    return text;
}

std::vector<uint8_t> patternBytes(size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    uint32_t state = 0x9E3779B9U ^ seed;
    for (auto& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        // The top byte is taken because the low bits of such a generator repeat after a short run.
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

std::string flatText(size_t length, uint8_t seed) {
    const std::vector<uint8_t> bytes = patternBytes(length, seed);
    std::vector<std::string> records;
    for (size_t offset = 0; offset < length; offset += 16) {
        // 16 divides 0x10000, so an offset lands on each 64 KB boundary exactly. Offset 0x10000
        // writes :020000040001F9, and its data record then starts again at address 0.
        if (offset % 0x10000 == 0) {
            records.push_back(linearAddressRecord(static_cast<uint16_t>(offset >> 16)));
        }
        const size_t n = length - offset < 16 ? length - offset : 16;
        records.push_back(
            dataRecord(static_cast<uint16_t>(offset & 0xFFFF),
                       std::vector<uint8_t>(bytes.begin() + static_cast<long>(offset),
                                            bytes.begin() + static_cast<long>(offset + n))));
    }
    records.emplace_back(kEndOfFile);
    return hexText(records);
}

uint32_t checksumOf(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (const uint8_t byte : bytes) {
        sum -= byte;
    }
    return sum;
}

}  // namespace tessaril::test

#include "UpdateScenario.h"

namespace tessaril::test {

std::string blockDisplay(int length) {
    std::string display = "1%";
    int sent = 0;
    int shown = 0;
    char value[16];
    while (length - sent > 10240) {
        sent += 10240;
        // Wipes the percentage shown before this one: two characters up to 9%, three from 10%. A
        // length of 20480 gives 1%, two backspaces, 50%, three backspaces, 100%.
        display += shown <= 9 ? "\b\b" : "\b\b\b";
        shown = static_cast<int>(static_cast<int64_t>(sent) * 100 / length);
        std::snprintf(value, sizeof(value), "%d%%", shown);
        display += value;
    }
    if (length > 0) {
        display += "\b\b\b100%";
    }
    return display;
}

std::string rebootDisplay() {
    std::string display;
    char value[16];
    for (int i = 0; i < 46; ++i) {
        // Each value is padded to four characters, so four backspaces clear it exactly. The last
        // one in the loop is 45 * 100 / 46 = 97.
        std::snprintf(value, sizeof(value), "%3d%%", i * 100 / 46);
        display += value;
        display += "\b\b\b\b";
    }
    return display + "100%";
}

}  // namespace tessaril::test
