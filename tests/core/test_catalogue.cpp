// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "TessarilFwUpgrade.h"
#include "TestIo.h"
#include "firmware/BinImage.h"

namespace {

using tessaril::test::readFile;

// Each entry is checked against the file of the same name in the firmware folder, so a changed
// order, name or byte on either side fails here.
TEST(Catalogue, HoldsTheFiveImagesInTheirOrder) {
    const char* const names[AUTOGEN_FILES_COUNT] = {
        "MCU_6G-SDI_61_R1_10.hex", "M604218_R1_10_TX_XC7A100.mcs", "M604218_R1_10_RX_XC7A100.mcs",
        "M604218_R1_10_TX_XC7A35.mcs", "M604218_R1_10_RX_XC7A35.mcs"};
    for (int index = 0; index < AUTOGEN_FILES_COUNT; ++index) {
        const autogen_files& entry = AUTOGEN_FILES[index];
        SCOPED_TRACE(entry.filePath);
        EXPECT_STREQ(entry.filePath, names[index]);
        // The length leaves out the NUL: 23 for the first name, 28 for the second.
        EXPECT_EQ(entry.filePathLength, static_cast<int8_t>(std::strlen(names[index])));
        // The text is the file, byte for byte, and ends in its NUL.
        const std::string file = readFile(std::string(TESSARIL_FIRMWARE_DIR) + "/" + names[index]);
        // With an empty text the memcmp below would compare zero bytes and pass.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(entry.fileDataLength, static_cast<int32_t>(file.size()));
        // Equal only if the text holds no NUL of its own and one follows its last byte.
        EXPECT_EQ(std::strlen(entry.fileData), file.size());
        EXPECT_EQ(std::memcmp(entry.fileData, file.data(), file.size()), 0);
    }
}

TEST(Catalogue, WorkingCopiesEndInSixteenZeros) {
    for (int index = 0; index < AUTOGEN_FILES_COUNT; ++index) {
        char* copy = newImageWorkingCopy(index);
        ASSERT_NE(copy, nullptr);
        const auto length = static_cast<size_t>(AUTOGEN_FILES[index].fileDataLength);
        EXPECT_EQ(std::memcmp(copy, AUTOGEN_FILES[index].fileData, length), 0);
        // The zeros start right after the last text byte, so the first one also ends the copy as a
        // C string.
        for (size_t i = 0; i < WORKING_COPY_PADDING; ++i) {
            EXPECT_EQ(copy[length + i], '\0') << index;
        }
        // The caller owns the copy and releases it with free, not delete[].
        std::free(copy);
    }
    // Valid indexes run from 0 to AUTOGEN_FILES_COUNT - 1; the nearest one outside on either side
    // gives null.
    EXPECT_EQ(newImageWorkingCopy(AUTOGEN_FILES_COUNT), nullptr);
    EXPECT_EQ(newImageWorkingCopy(-1), nullptr);
}

}  // namespace
