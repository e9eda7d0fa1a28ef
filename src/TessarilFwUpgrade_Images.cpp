// SPDX-License-Identifier: Apache-2.0
// The embedded images as the tool would send them: one line per image.

#include <algorithm>
#include <cstring>
#include <vector>

#include "TessarilFwUpgrade.h"
#include "firmware/BinImage.h"
#include "report/Console.h"

int runImageListing() {
    resetRunState();
    if (allocateSharedBuffers() == 0) {
        console_printf("ERROR: Not enough memory to assemble the images !\n");
        return EXIT_STATUS_UPDATE_FAILED;
    }
    // One working area serves every image in turn, as a working copy would: the
    // text followed by 16 zero bytes. Fresh pages for each 4 MB text would cost
    // more than assembling it.
    size_t largest = 0;
    for (const autogen_files& entry : AUTOGEN_FILES) {
        largest = std::max(largest, static_cast<size_t>(entry.fileDataLength));
    }
    std::vector<char> copy(largest + WORKING_COPY_PADDING);
    int status = EXIT_STATUS_SUCCESS;
    for (int index = 0; index < AUTOGEN_FILES_COUNT; ++index) {
        const autogen_files& entry = AUTOGEN_FILES[index];
        const auto length = static_cast<size_t>(entry.fileDataLength);
        std::memcpy(copy.data(), entry.fileData, length);
        std::memset(copy.data() + length, 0, WORKING_COPY_PADDING);
        FlatImage image;
        if (assembleFlatImage(copy.data(), image) == 0) {
            console_printf("%d  %s  ERROR: the image does not assemble\n", index, entry.filePath);
            status = EXIT_STATUS_UPDATE_FAILED;
        } else {
            console_printf("%d  %-30s %9d %9d %10u\n", index, entry.filePath, entry.fileDataLength,
                           image.length, image.checkSum);
        }
    }
    releaseSharedBuffers();
    return status;
}
