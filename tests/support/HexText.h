// SPDX-License-Identifier: Apache-2.0
#pragma once
// Small image texts for tests, written the way the real images are: one record
// per line, upper-case hexadecimal, CR LF.

#include <cstdint>
#include <string>
#include <vector>

namespace tessaril::test {

// ":" + count, address, type, data, checksum; no line end.
std::string hexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data);
std::string dataRecord(uint16_t address, const std::vector<uint8_t>& data);
std::string linearAddressRecord(uint16_t upper);
constexpr const char* kEndOfFile = ":00000001FF";

// Records joined with CR LF after each.
std::string hexText(const std::vector<std::string>& records);

// `count` bytes of a fixed pattern that starts at `seed`.
std::vector<uint8_t> patternBytes(size_t count, uint8_t seed);

// A text whose data runs from flat offset 0 to `length`, 16 bytes per record,
// with extended linear address records at every 64 KB.
std::string flatText(size_t length, uint8_t seed);

// 0 minus the sum of the bytes, modulo 2^32.
uint32_t checksumOf(const std::vector<uint8_t>& bytes);

}  // namespace tessaril::test
