// The run's shared state: where it is defined, how it is had and given back,
// and what a fresh run looks like.

#include <cstdlib>
#include <cstring>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "firmware/BinImage.h"
#include "platform/Platform.h"

char* gHexFirmware = nullptr;
char* gHexFPGA_Code = nullptr;
uint8_t* gDataBuffer = nullptr;
uint8_t* gDataConcatenated = nullptr;
int32_t gDataConcatenatedLenght = 0;
uint32_t gDataConcatenatedCheckSum = 0;
int gComPortNumber = 0;
int gBaudRate = 0;
const char* gRunStep = "starting";
bool gFastAcknowledgements = false;
bool gVerifyFirmwareAfterRestart = false;

char* newImageWorkingCopy(int index) {
    if (index < 0 || index >= AUTOGEN_FILES_COUNT) {
        return nullptr;
    }
    const autogen_files& entry = AUTOGEN_FILES[index];
    auto* copy = static_cast<char*>(
        std::calloc(static_cast<size_t>(entry.fileDataLength) + WORKING_COPY_PADDING, 1));
    if (copy != nullptr) {
        std::memcpy(copy, entry.fileData, static_cast<size_t>(entry.fileDataLength));
    }
    return copy;
}

int allocateSharedBuffers() {
    gDataConcatenated =
        static_cast<uint8_t*>(std::calloc(static_cast<size_t>(CONCAT_BUFFER_ALLOCATION), 1));
    gDataBuffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(DATA_BUFFER_SIZE), 1));
    if (gDataConcatenated == nullptr || gDataBuffer == nullptr) {
        releaseSharedBuffers();
        return 0;
    }
    // The 16 bytes beyond the image area stay zero.
    std::memset(gDataConcatenated, 0xFF, static_cast<size_t>(CONCAT_BUFFER_SIZE));
    return 1;
}

void releaseSharedBuffers() {
    std::free(gDataBuffer);
    gDataBuffer = nullptr;
    std::free(gDataConcatenated);
    gDataConcatenated = nullptr;
}

int allocateRunBuffers() {
    gHexFirmware = newImageWorkingCopy(IMAGE_INDEX_MCU);
    if (gHexFirmware == nullptr || allocateSharedBuffers() == 0) {
        std::free(gHexFirmware);
        gHexFirmware = nullptr;
        return 0;
    }
    return 1;
}

void releaseRunBuffers() {
    releaseSharedBuffers();
    std::free(gHexFirmware);
    gHexFirmware = nullptr;
    std::free(gHexFPGA_Code);
    gHexFPGA_Code = nullptr;
}

void resetRunState() {
    ComPortAPI_CloseCOM();
    ComPortAPI_ResetSettings();
    releaseRunBuffers();
    gDataConcatenatedLenght = 0;
    gDataConcatenatedCheckSum = 0;
    gComPortNumber = 0;
    gBaudRate = 0;
    gRunStep = "starting";
    gFastAcknowledgements = false;
    gVerifyFirmwareAfterRestart = false;
    tessaril::resetInterruptions();
}
