// SPDX-License-Identifier: Apache-2.0
#include "FileAPI.h"

#include "platform/Platform.h"
#include "report/Console.h"

FILE* fptr = nullptr;

namespace {

// A failed open leaves fptr null, so later writes and the close report it instead of using an old
// stream.
int openFile(const char* fileName, const char* mode) {
    fptr = std::fopen(fileName, mode);
    if (fptr == nullptr) {
        console_print_line("ERROR: File does not exists");
        return 0;
    }
    return 1;
}

int reportNoFile() {
    console_print_line("ERROR: File does not exists or Not opened !");
    return 0;
}

}  // namespace

int FileAPI_CreateFile(const char* fileName, int isBinary) {
    // Only the value 1 selects binary; 2, for instance, gives text mode.
    return openFile(fileName, isBinary == 1 ? "wb" : "w");
}

int FileAPI_CreateUniqueFile(const char* beside, std::string& path) {
    fptr = tessaril::platform().createUniqueFile(beside, path);
    return fptr != nullptr ? 1 : 0;
}

int FileAPI_OpenFile_ToWrite(const char* fileName, int isBinary) {
    return openFile(fileName, isBinary == 1 ? "ab" : "a");
}

int FileAPI_OpenFile_ToRead(const char* fileName, int isBinary) {
    return openFile(fileName, isBinary == 1 ? "rb" : "r");
}

int FileAPI_writeToFile(const char* stringToWrite) {
    if (fptr == nullptr) {
        return reportNoFile();
    }
    // The 1 returned means only that a file was open: a failed write sets the stream's error flag,
    // which FileAPI_CloseFile reads.
    std::fputs(stringToWrite, fptr);
    return 1;
}

int FileAPI_writeToFileBinary(const uint8_t* dataToWrite, uint32_t dataLength) {
    if (fptr == nullptr) {
        return reportNoFile();
    }
    std::fwrite(dataToWrite, 1, dataLength, fptr);
    return 1;
}

int FileAPI_CloseFile() {
    if (fptr == nullptr) {
        return reportNoFile();
    }
    // Read before fclose, after which the stream may not be touched. fclose can fail by itself
    // while flushing buffered bytes, so both results count.
    const bool writeFailed = std::ferror(fptr) != 0;
    const bool closeFailed = std::fclose(fptr) != 0;
    // Cleared even after a failed close, since the stream is gone either way.
    fptr = nullptr;
    return writeFailed || closeFailed ? 0 : 1;
}
