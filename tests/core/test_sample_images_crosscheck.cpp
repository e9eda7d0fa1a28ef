// SPDX-License-Identifier: Apache-2.0
// Every embedded image assembled by the tool against srecord's srec_cat reading
// the same file into a 0xFF-filled binary: the flat image must be that binary.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HexText.h"
#include "ToolTest.h"
#include "firmware/BinImage.h"

namespace tessaril::test {
namespace {

std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SampleImages : public ToolTest {};

TEST_F(SampleImages, MatchSrecCatByteForByte) {
    ASSERT_EQ(std::system("command -v srec_cat > /dev/null 2>&1"), 0)
        << "srec_cat (Debian package srecord) is needed for this check";
    ASSERT_EQ(allocateSharedBuffers(), 1);
    char directory[] = "/tmp/tessaril-srec-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);

    for (int index = 0; index < AUTOGEN_FILES_COUNT; ++index) {
        const std::string name = AUTOGEN_FILES[index].filePath;
        SCOPED_TRACE(name);
        const std::string input = std::string(TESSARIL_FIRMWARE_DIR) + "/" + name;
        const std::string output = std::string(directory) + "/" + std::to_string(index) + ".bin";
        // The microcontroller image sits at 0x80000000 in the unit's address space;
        // the tool keeps only the 64 KB segment number, so move it down to 0.
        const std::string source =
            "'" + input + "' -Intel" + (index == 0 ? " -offset - 0x80000000" : "");
        const std::string command = "srec_cat " + source + " -fill 0xFF 0 -maximum-address " +
                                    source + " -o '" + output + "' -binary 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::vector<uint8_t> reference = readBytes(output);
        ASSERT_FALSE(reference.empty());

        char* copy = newImageWorkingCopy(index);
        ASSERT_EQ(ValidateFwAndConcatenateData(copy), 1);
        std::free(copy);
        ASSERT_EQ(static_cast<size_t>(gDataConcatenatedLenght), reference.size());
        EXPECT_EQ(std::memcmp(gDataConcatenated, reference.data(), reference.size()), 0);
        EXPECT_EQ(flatImageCheckSum(gDataConcatenated, gDataConcatenatedLenght),
                  checksumOf(reference));
        std::remove(output.c_str());
    }
    ::rmdir(directory);
}

}  // namespace
}  // namespace tessaril::test
