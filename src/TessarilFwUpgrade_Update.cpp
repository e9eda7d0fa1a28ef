// The update sequence: identify the unit, upload the programmable logic and the
// microcontroller firmware, wait for the reboot.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ComPortAPI.h"
#include "Console.h"
#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"

namespace {

constexpr int kLogicReadyTimeoutMs = 10000;
constexpr int kFirmwareReadyTimeoutMs = 5000;
constexpr int kTransferTimeoutMs = 1000;
constexpr int kStartupTextTimeoutMs = 11000;
constexpr int kUploadBaudRate = 115200;
constexpr int kRebootIntervals = 46;  // max_cnt
constexpr uint32_t kRebootIntervalMs = 3000;

struct UploadPhase {
    const char* invalidDataMessage;
    const char* preparingText;
    const char* commandPrefix;
    int readyTimeoutMs;
    const char* sendingText;
    bool reportTransfer;  // the firmware transfer's OK comes with the reboot step
};

const UploadPhase kLogicPhase = {
    "\r\nERROR: Programmable Logic data is not valid !\r",
    "Preparing to Upload Programmable Logic ............ ",
    "%fw -l ",
    kLogicReadyTimeoutMs,
    "Sending Programmable Logic data ................... ",
    true,
};

const UploadPhase kFirmwarePhase = {
    "\r\nERROR: uC Firmware data is not valid !\r",
    "Preparing to Upload Firmware ...................... ",
    "%fw -h ",
    kFirmwareReadyTimeoutMs,
    "Sending data ...................................... ",
    false,
};

// Sends one assembled image: its command with checksum and length, "Ready",
// the bytes at the upload rate, "SUCCESS".
int uploadImage(const UploadPhase& phase, const FlatImage& image) {
    console_printf("%s", phase.preparingText);
    char commandToSend[100];
    std::snprintf(commandToSend, sizeof(commandToSend), "%s%u %d", phase.commandPrefix,
                  image.checkSum, image.length);
    if (!applyReadTimeout(phase.readyTimeoutMs) || sendCommand(commandToSend, 0, 1, "Ready") != 1) {
        console_print_line("FAILED [Unit not ready]\r");
        return 0;
    }
    console_print_line("OK\r");

    console_printf("%s", phase.sendingText);
    // The unit takes every image at 115200 baud, whatever rate its console runs at.
    if (!applyBaudRate(kUploadBaudRate) || !applyReadTimeout(kTransferTimeoutMs) ||
        sendData(image.data, image.length, 1, "SUCCESS") != 1) {
        console_print_line("FAILED\r");
        return 0;
    }
    if (phase.reportTransfer) {
        console_print_line("OK\r");
    }
    return 1;
}

// Assembles the phase's image text (consumed) and sends it.
int assembleAndUpload(const UploadPhase& phase, char* imageText) {
    FlatImage image;
    if (assembleFlatImage(imageText, image) == 0) {
        console_print_line(phase.invalidDataMessage);
        return 0;
    }
    return uploadImage(phase, image);
}

bool isStartupText(const char* text) {
    const size_t length = std::strlen(text);
    return length >= 3 && text[0] == '[' && text[length - 2] == '>' && text[length - 1] == '>';
}

// The unit reboots after the second image and comes back at its console rate.
// False when the port cannot be set for it.
bool awaitReboot() {
    if (!applyBaudRate(gBaudRate)) {
        return false;
    }
    console_printf(" OK\n\r\n\r");
    console_printf("Please wait while the unit is rebooting ........... ");
    for (int i = 0; i < kRebootIntervals; ++i) {
        console_printf("%3d%%", i * 100 / kRebootIntervals);
        tessaril::platform().sleepMs(kRebootIntervalMs);
        console_printf("\b\b\b\b");
    }
    console_printf("%3d%%", kRebootIntervals * 100 / kRebootIntervals);

    // What came during the wait is not the start-up text: let it go.
    uint32_t nBytesRead = 0;
    readDeviceReply(nBytesRead);
    if (!applyReadTimeout(kStartupTextTimeoutMs)) {
        return false;
    }
    const char* startupText = readDeviceReply(nBytesRead);

    console_printf("\b\b\b\b");
    console_printf("100%%");
    if (isStartupText(startupText)) {
        console_print_line("\n\r\n\rThe update was successful, the unit is now operational\r");
    }
    return true;
}

}  // namespace

bool applyReadTimeout(int timeoutInMs) {
    if (ComPortAPI_SetReadingTimeoutInMs(timeoutInMs) == 1) {
        return true;
    }
    console_printf("\r\nERROR: COM%d does not accept the read time-out %d ms.\r\n", gComPortNumber,
                   timeoutInMs);
    return false;
}

bool applyBaudRate(int baudRate) {
    if (ComPortAPI_SetBaudRate(baudRate) == 1) {
        return true;
    }
    console_printf("\r\nERROR: COM%d does not accept the baud rate %d.\r\n", gComPortNumber,
                   baudRate);
    return false;
}

int updateFirmware() {
    const int page_idx = identifyUnitImage();
    if (page_idx == IMAGE_INDEX_NONE) {
        return 0;
    }
    std::free(gHexFPGA_Code);
    gHexFPGA_Code = newImageWorkingCopy(page_idx);
    if (gHexFPGA_Code == nullptr) {
        console_print_line("\r\nERROR: Not enough memory for the Programmable Logic data !\r");
        return 0;
    }
    if (assembleAndUpload(kLogicPhase, gHexFPGA_Code) == 0 ||
        assembleAndUpload(kFirmwarePhase, gHexFirmware) == 0) {
        return 0;
    }
    return awaitReboot() ? 1 : 0;
}
