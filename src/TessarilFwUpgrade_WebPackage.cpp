// SPDX-License-Identifier: Apache-2.0
// The web upload package: a five-line header and the flat microcontroller image
// in Base64, lines of fixed width.

#include <mbedtls/base64.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FileAPI.h"
#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "report/Console.h"

namespace {

// The package is written to a new file of its own beside its final name and
// moved there only when whole: a failed run never leaves a header without its
// body nor spoils a good package already there, two runs at once each move a
// whole package (the later one wins), and no file or link that was there
// before is ever written through.

// The body: Base64 with the padding turned into "A", cut into lines of 928
// characters joined by CR LF, no line end after the last.
bool writeBody(const unsigned char* encoded, size_t encodedLength) {
    std::vector<uint8_t> tempBufferBase64(FIRMWARE_CHUNCK_SIZE_FOR_WEB + 2);
    size_t remainingByte = encodedLength;
    size_t currentIndex = 0;
    bool written = true;
    while (remainingByte > FIRMWARE_CHUNCK_SIZE_FOR_WEB) {
        std::memcpy(tempBufferBase64.data(), encoded + currentIndex, FIRMWARE_CHUNCK_SIZE_FOR_WEB);
        tempBufferBase64[FIRMWARE_CHUNCK_SIZE_FOR_WEB] = '\r';
        tempBufferBase64[FIRMWARE_CHUNCK_SIZE_FOR_WEB + 1] = '\n';
        written = FileAPI_writeToFileBinary(tempBufferBase64.data(),
                                            FIRMWARE_CHUNCK_SIZE_FOR_WEB + 2) == 1 &&
                  written;
        currentIndex += FIRMWARE_CHUNCK_SIZE_FOR_WEB;
        remainingByte -= FIRMWARE_CHUNCK_SIZE_FOR_WEB;
    }
    if (remainingByte > 0) {
        written = FileAPI_writeToFileBinary(encoded + currentIndex,
                                            static_cast<uint32_t>(remainingByte)) == 1 &&
                  written;
    }
    return written;
}

// Says which folder would not take the package, in the system's words.
void reportUnwritableFolder(int error) {
    std::error_code unknown;
    const std::string folder = std::filesystem::current_path(unknown).string();
    if (unknown) {  // gone from under the run: it has no name left to show
        console_printf("ERROR: the current folder does not take a new file: %s.\r\n",
                       std::strerror(error));
        return;
    }
    console_printf("ERROR: the folder %s does not take a new file: %s.\r\n", folder.c_str(),
                   std::strerror(error));
}

bool writePackage(const std::string& header, const unsigned char* encoded, size_t encodedLength) {
    std::string partialPackageName;
    if (FileAPI_CreateUniqueFile(FIRMWARE_FILE_NAME_FOR_WEB, partialPackageName) == 0) {
        const int error = errno;
        console_print_line("\r\nERROR: " FIRMWARE_FILE_NAME_FOR_WEB " could not be written !\r");
        reportUnwritableFolder(error);
        return false;
    }
    // Header and body through the one open file: nothing can come between them.
    bool written = FileAPI_writeToFileBinary(reinterpret_cast<const uint8_t*>(header.data()),
                                             static_cast<uint32_t>(header.size())) == 1;
    written = writeBody(encoded, encodedLength) && written;
    written = FileAPI_CloseFile() == 1 && written;
    if (!written ||
        !tessaril::platform().replaceFile(partialPackageName.c_str(), FIRMWARE_FILE_NAME_FOR_WEB)) {
        std::remove(partialPackageName.c_str());
        console_print_line("\r\nERROR: " FIRMWARE_FILE_NAME_FOR_WEB " could not be written !\r");
        return false;
    }
    return true;
}

// The package of one flat image: the header with its checksum and length, then
// the body. 0 when it could not be written whole (its message printed).
int writeWebPackage(const FlatImage& image) {
    std::string header = FIRMWARE_FILE_HEADER_FOR_WEB FIRMWARE_VERSION_TO_UPLOAD "\r\n";
    char tempString[25];
    std::snprintf(tempString, sizeof(tempString), "%u", image.checkSum);
    header += tempString;
    header += "\r\n";
    console_printf("\r\n Firmware CheckSum = %s !\r\n", tempString);
    console_printf("\r\n Firmware CheckSum u = %u !\r\n", image.checkSum);

    std::snprintf(tempString, sizeof(tempString), "%d", image.length);
    header += tempString;
    header += "\r\n";
    console_printf("\r\n Firmware data length = %d !\r\n", image.length);

    // Encode before anything is written: a package is written whole or not at all.
    std::vector<unsigned char> bufferBase64(BASE64_BUFFER_SIZE);
    size_t dataLengthBase64 = 0;
    if (mbedtls_base64_encode(bufferBase64.data(), bufferBase64.size(), &dataLengthBase64,
                              image.data, static_cast<size_t>(image.length)) != 0) {
        console_print_line("\r\n ERROR BASE 64 !\r");
        return 0;
    }
    // The package's reader wants no "=" padding: each becomes "A".
    const size_t tail = dataLengthBase64 < 4 ? dataLengthBase64 : 4;
    for (size_t index = dataLengthBase64 - tail; index < dataLengthBase64; ++index) {
        if (bufferBase64[index] == '=') {
            bufferBase64[index] = 'A';
        }
    }
    return writePackage(header, bufferBase64.data(), dataLengthBase64) ? 1 : 0;
}

}  // namespace

int runWebPackage() {
    resetRunState();
    if (allocateRunBuffers() == 0) {
        console_printf("ERROR: Not enough memory to write the package !\n");
        return EXIT_STATUS_UPDATE_FAILED;
    }
    const int result = createFirmwareFileForWeb();
    releaseRunBuffers();
    return result == 1 ? EXIT_STATUS_SUCCESS : EXIT_STATUS_UPDATE_FAILED;
}

int createFirmwareFileForWeb() {
    FlatImage image;
    if (assembleFlatImage(gHexFirmware, image) == 0) {
        console_print_line("\r\nERROR: Firmware data is not valid !\r");
        return 0;
    }
    console_print_line("\r\n Firmware data is valid !\r");
    if (writeWebPackage(image) == 0) {
        return 0;
    }
    console_printf("\r\nPress any key to exit");
    tessaril::platform().waitForKey();
    return 1;
}
