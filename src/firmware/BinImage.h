// SPDX-License-Identifier: Apache-2.0
#pragma once
// The images the tool carries, and their catalogue. The texts are constant;
// assembly splits its input in place, so it always works on a working copy.
// Index 0 is the microcontroller image, 1 TX/XC7A100, 2 RX/XC7A100,
// 3 TX/XC7A35, 4 RX/XC7A35.

#include <cstdint>

#define AUTOGEN_FILES_COUNT 5

#define IMAGE_INDEX_MCU 0
#define IMAGE_INDEX_TX_XC7A100 1
#define IMAGE_INDEX_RX_XC7A100 2
#define IMAGE_INDEX_TX_XC7A35 3
#define IMAGE_INDEX_RX_XC7A35 4

struct autogen_files {
    char filePath[70];
    int8_t filePathLength;
    const char* fileData;
    int32_t fileDataLength;
};

extern const autogen_files AUTOGEN_FILES[AUTOGEN_FILES_COUNT];
