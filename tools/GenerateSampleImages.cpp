// SPDX-License-Identifier: Apache-2.0
// GenerateSampleImages - writes the five sample firmware images that the tool
// carries in firmware/.
//
// The vendor's real image files are not available to us, so the tool ships
// stand-in images with the same layout (file names, address ranges, record
// structure, sizes) but made-up contents. This program makes them. It is a
// developer tool and is not part of the normal build; its outputs are
// committed. It uses only the standard library and its own fixed PRNG with a
// fixed seed per file, so every run on every platform yields the same bytes.
//
// Run it from the project root:
//   g++ -std=c++17 -O2 tools/GenerateSampleImages.cpp -o /tmp/gen && /tmp/gen firmware
//
// Text form of every file: one record per line, ':' then upper-case hex
// (count, 16-bit address, type, data, checksum), CR LF after every line, at
// most 16 data bytes per record, addresses ascending, end-of-file record last.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// SplitMix64: tiny, well-mixed and fully specified, so the output does not
// depend on any standard-library implementation.
class Prng {
  public:
    explicit Prng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t Next() {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::uint8_t Byte() { return static_cast<std::uint8_t>(Next() >> 56); }

    // Value in [0, bound); bound is small, so the modulo bias is irrelevant.
    std::uint32_t Below(std::uint32_t bound) {
        return static_cast<std::uint32_t>((Next() >> 32) % bound);
    }

  private:
    std::uint64_t state_;
};

// A contiguous run of data bytes at a flat offset.
struct Block {
    std::uint32_t flatStart;
    std::vector<std::uint8_t> bytes;
};

void PutLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFU);
    }
}

// Fills bytes[from, end) with PRNG bytes in 16-byte chunks aligned to the flat
// offset, now and then putting a short run of 0x00 or 0xFF inside a chunk the
// way erased or padded areas look in real images. A run never covers a whole
// chunk, so no data record ends up consisting only of fill bytes.
void FillPseudoRandom(std::vector<std::uint8_t>& bytes, std::size_t from, std::uint32_t flatStart,
                      Prng& prng, std::uint32_t runChanceOutOf) {
    std::size_t pos = from;
    while (pos < bytes.size()) {
        const std::uint32_t flat = flatStart + static_cast<std::uint32_t>(pos);
        const std::size_t chunkEnd = std::min(bytes.size(), pos + (16U - (flat & 0x0FU)));
        for (std::size_t i = pos; i < chunkEnd; ++i) {
            bytes[i] = prng.Byte();
        }
        const std::size_t chunkLen = chunkEnd - pos;
        if (chunkLen >= 8 && prng.Below(runChanceOutOf) == 0) {
            const std::size_t runLen = 2 + prng.Below(static_cast<std::uint32_t>(chunkLen - 4));
            const std::size_t runAt =
                pos + prng.Below(static_cast<std::uint32_t>(chunkLen - runLen));
            const std::uint8_t fill = (prng.Below(2) == 0) ? 0x00 : 0xFF;
            for (std::size_t i = runAt; i < runAt + runLen; ++i) {
                bytes[i] = fill;
            }
        }
        // Guard against the PRNG itself producing an all-fill chunk.
        bool allFill = true;
        for (std::size_t i = pos; i < chunkEnd; ++i) {
            if (bytes[i] != bytes[pos] || (bytes[i] != 0x00 && bytes[i] != 0xFF)) {
                allFill = false;
                break;
            }
        }
        if (allFill) {
            bytes[pos] = 0x5A;
        }
        pos = chunkEnd;
    }
}

class HexWriter {
  public:
    void Record(std::uint8_t type, std::uint16_t address, const std::uint8_t* data,
                std::size_t count) {
        text_ += ':';
        std::uint32_t sum = 0;
        auto put = [&](std::uint8_t b) {
            static const char digits[] = "0123456789ABCDEF";
            text_ += digits[(b >> 4) & 0x0F];
            text_ += digits[b & 0x0F];
            sum += b;
        };
        put(static_cast<std::uint8_t>(count));
        put(static_cast<std::uint8_t>(address >> 8));
        put(static_cast<std::uint8_t>(address & 0xFFU));
        put(type);
        for (std::size_t i = 0; i < count; ++i) {
            put(data[i]);
        }
        put(static_cast<std::uint8_t>((0x100U - (sum & 0xFFU)) & 0xFFU));
        text_ += "\r\n";
    }

    void ExtendedLinear(std::uint16_t upper) {
        const std::uint8_t d[2] = {static_cast<std::uint8_t>(upper >> 8),
                                   static_cast<std::uint8_t>(upper & 0xFFU)};
        Record(4, 0, d, 2);
    }

    void StartLinear(std::uint32_t address) {
        const std::uint8_t d[4] = {static_cast<std::uint8_t>(address >> 24),
                                   static_cast<std::uint8_t>((address >> 16) & 0xFFU),
                                   static_cast<std::uint8_t>((address >> 8) & 0xFFU),
                                   static_cast<std::uint8_t>(address & 0xFFU)};
        Record(5, 0, d, 4);
    }

    void EndOfFile() { Record(1, 0, nullptr, 0); }

    // Emits the blocks (ascending, non-overlapping) as data records of at most
    // 16 bytes aligned to 16-byte flat boundaries. An extended linear address
    // record goes first and before every record that enters a new 64 KiB
    // segment; its high byte is upperHigh (0x80 puts the microcontroller image
    // at 0x80000000 + flat offset, 0x00 leaves the FPGA images at flat offset).
    void Data(const std::vector<Block>& blocks, std::uint8_t upperHigh) {
        bool haveSegment = false;
        std::uint32_t segment = 0;
        for (const Block& block : blocks) {
            std::size_t pos = 0;
            while (pos < block.bytes.size()) {
                const std::uint32_t flat = block.flatStart + static_cast<std::uint32_t>(pos);
                const std::size_t count = std::min(block.bytes.size() - pos,
                                                   static_cast<std::size_t>(16U - (flat & 0x0FU)));
                if (!haveSegment || (flat >> 16) != segment) {
                    segment = flat >> 16;
                    haveSegment = true;
                    const std::uint32_t upper =
                        (static_cast<std::uint32_t>(upperHigh) << 8U) | (segment & 0xFFU);
                    ExtendedLinear(static_cast<std::uint16_t>(upper));
                }
                Record(0, static_cast<std::uint16_t>(flat & 0xFFFFU), &block.bytes[pos], count);
                pos += count;
            }
        }
    }

    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

std::string MicrocontrollerImage() {
    // Data from flat 0x8000 to 0x1AEFB, a 260-byte hole up to 0x1AFFF that the
    // real image also has, then data from 0x1B000 to 0x1E42F.
    Prng prng(0x4D43552D36472D31ULL);
    std::vector<Block> blocks;

    Block first{0x8000U, std::vector<std::uint8_t>(0x1AEFCU - 0x8000U)};
    // A Cortex-M style vector table: initial stack pointer, then handler
    // addresses (odd, i.e. Thumb) inside the code area, some slots reserved.
    const std::size_t vectorBytes = 0x200U;
    PutLe32(first.bytes, 0, 0x20010000U);
    PutLe32(first.bytes, 4, 0x80008009U);
    for (std::size_t at = 8; at < vectorBytes; at += 4) {
        const bool reserved = (at >= 0x1C && at < 0x2C) || prng.Below(8) == 0;
        const std::uint32_t handler =
            reserved ? 0U : (0x80008200U + (prng.Below(0x4000U) & ~1U)) | 1U;
        PutLe32(first.bytes, at, handler);
    }
    FillPseudoRandom(first.bytes, vectorBytes, first.flatStart, prng, 48);
    blocks.push_back(std::move(first));

    Block second{0x1B000U, std::vector<std::uint8_t>(0x1E430U - 0x1B000U)};
    FillPseudoRandom(second.bytes, 0, second.flatStart, prng, 48);
    blocks.push_back(std::move(second));

    HexWriter writer;
    writer.Data(blocks, 0x80);
    writer.StartLinear(0x80008008U);
    writer.EndOfFile();
    return writer.Text();
}

std::string FpgaImage(std::uint64_t seed, std::uint32_t flatLength) {
    Prng prng(seed);
    Block block{0U, std::vector<std::uint8_t>(flatLength)};
    // Bitstream-like preamble: dummy padding, bus-width pattern, sync word,
    // then a no-op word, so the start looks like a configuration stream.
    static const std::uint8_t header[] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xBB, 0x11, 0x22,
        0x00, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66, 0x20, 0x00, 0x00, 0x00};
    for (std::size_t i = 0; i < sizeof header; ++i) {
        block.bytes[i] = header[i];
    }
    FillPseudoRandom(block.bytes, sizeof header, 0U, prng, 24);

    HexWriter writer;
    writer.Data({block}, 0x00);
    writer.EndOfFile();
    return writer.Text();
}

bool WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        std::cerr << "GenerateSampleImages: cannot write " << path << "\n";
        return false;
    }
    std::cout << path << ": " << text.size() << " bytes\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: GenerateSampleImages OUTPUT_DIR\n";
        return 2;
    }
    const std::string dir = argv[1];

    struct Fpga {
        const char* name;
        std::uint64_t seed;
        std::uint32_t flatLength;  // 16-byte multiple; sets the segment count
    };
    static const Fpga fpgas[] = {
        {"M604218_R1_10_TX_XC7A100.mcs", 0x5458413130304631ULL, 1412304U},  // 22 segments
        {"M604218_R1_10_RX_XC7A100.mcs", 0x5258413130304632ULL, 1274320U},  // 20 segments
        {"M604218_R1_10_TX_XC7A35.mcs", 0x5458413335464733ULL, 859312U},    // 14 segments
        {"M604218_R1_10_RX_XC7A35.mcs", 0x5258413335464734ULL, 1097584U},   // 17 segments
    };

    bool ok = WriteFile(dir, "MCU_6G-SDI_61_R1_10.hex", MicrocontrollerImage());
    for (const Fpga& f : fpgas) {
        ok = WriteFile(dir, f.name, FpgaImage(f.seed, f.flatLength)) && ok;
    }
    return ok ? 0 : 1;
}
