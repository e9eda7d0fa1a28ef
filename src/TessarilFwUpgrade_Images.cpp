// The embedded images as the tool would send them: one line per image.

#include <cstdlib>

#include "Console.h"
#include "TessarilFwUpgrade.h"
#include "firmware/BinImage.h"

int runImageListing() {
    resetRunState();
    if (allocateSharedBuffers() == 0) {
        console_printf("ERROR: Not enough memory to assemble the images !\n");
        return EXIT_STATUS_UPDATE_FAILED;
    }
    int status = EXIT_STATUS_SUCCESS;
    for (int index = 0; index < AUTOGEN_FILES_COUNT; ++index) {
        const autogen_files& entry = AUTOGEN_FILES[index];
        char* copy = newImageWorkingCopy(index);
        FlatImage image;
        if (copy == nullptr || assembleFlatImage(copy, image) == 0) {
            console_printf("%d  %s  ERROR: the image does not assemble\n", index, entry.filePath);
            status = EXIT_STATUS_UPDATE_FAILED;
        } else {
            console_printf("%d  %-30s %9d %9d %10u\n", index, entry.filePath, entry.fileDataLength,
                           image.length, image.checkSum);
        }
        std::free(copy);
    }
    releaseSharedBuffers();
    return status;
}
