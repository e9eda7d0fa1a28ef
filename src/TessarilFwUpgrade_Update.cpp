// The update sequence: identify the unit, upload the programmable logic and the
// microcontroller firmware, wait for the reboot.

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ComPortAPI.h"
#include "Console.h"
#include "TessarilFwUpgrade.h"
#include "firmware/BinImage.h"
#include "platform/Platform.h"

char* gHexFPGA_Code = nullptr;

namespace {

constexpr int kVersionTimeoutMs = 1000;
constexpr int kLogicReadyTimeoutMs = 10000;
constexpr int kFirmwareReadyTimeoutMs = 5000;
constexpr int kTransferTimeoutMs = 1000;
constexpr int kStartupTextTimeoutMs = 11000;
constexpr int kUploadBaudRate = 115200;
constexpr int kRebootIntervals = 46;  // max_cnt
constexpr uint32_t kRebootIntervalMs = 3000;

struct VersionReply {
    int fw_ver = 0;
    int fw_rev = 0;
    int fw_sub = 0;
    char model[8] = {};
    int fpga_ver = 0;
    int fpga_rev = 0;
    int fpga_type = -1;
    int nbr = 0;  // fields read, of seven
};

// One "%d" of the C library's scanning: blanks skipped, a sign, the digits. A
// number too large for an int is held at the int's limit instead of being
// undefined, as it is for the library.
bool scanDecimal(const char*& cursor, int& value) {
    const char* c = cursor;
    while (*c != '\0' && std::isspace(static_cast<unsigned char>(*c)) != 0) {
        ++c;
    }
    const bool negative = *c == '-';
    if (*c == '-' || *c == '+') {
        ++c;
    }
    if (std::isdigit(static_cast<unsigned char>(*c)) == 0) {
        return false;
    }
    long long magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*c)) != 0; ++c) {
        if (magnitude <= INT_MAX) {
            magnitude = magnitude * 10 + (*c - '0');
        }
    }
    const long long signedValue = negative ? -magnitude : magnitude;
    value = static_cast<int>(std::clamp<long long>(signedValue, INT_MIN, INT_MAX));
    cursor = c;
    return true;
}

bool scanLiteral(const char*& cursor, char literal) {
    if (*cursor != literal) {
        return false;
    }
    ++cursor;
    return true;
}

// One "%s": blanks skipped, then the run of other characters, of which the
// first 7 are kept; the rest of the run is passed over all the same.
bool scanModel(const char*& cursor, char (&model)[8]) {
    while (*cursor != '\0' && std::isspace(static_cast<unsigned char>(*cursor)) != 0) {
        ++cursor;
    }
    const char* token = cursor;
    while (*cursor != '\0' && std::isspace(static_cast<unsigned char>(*cursor)) == 0) {
        ++cursor;
    }
    const auto length = static_cast<size_t>(cursor - token);
    std::memcpy(model, token, std::min<size_t>(length, sizeof(model) - 1));
    return length > 0;
}

// Reads "%d.%d.%d %s %d.%d %d" as the C library would: field after field, up to
// the first that does not match; `nbr` counts those read. A long model token
// cannot shift the fields after it.
VersionReply parseVersionReply(const char* text) {
    VersionReply reply;
    const char* cursor = text;
    if (!scanDecimal(cursor, reply.fw_ver)) {
        return reply;
    }
    reply.nbr = 1;
    if (!scanLiteral(cursor, '.') || !scanDecimal(cursor, reply.fw_rev)) {
        return reply;
    }
    reply.nbr = 2;
    if (!scanLiteral(cursor, '.') || !scanDecimal(cursor, reply.fw_sub)) {
        return reply;
    }
    reply.nbr = 3;
    if (!scanModel(cursor, reply.model)) {
        return reply;
    }
    reply.nbr = 4;
    if (!scanDecimal(cursor, reply.fpga_ver)) {
        return reply;
    }
    reply.nbr = 5;
    if (!scanLiteral(cursor, '.') || !scanDecimal(cursor, reply.fpga_rev)) {
        return reply;
    }
    reply.nbr = 6;
    if (!scanDecimal(cursor, reply.fpga_type)) {  // left at -1 when absent
        return reply;
    }
    reply.nbr = 7;
    return reply;
}

struct ImageFamily {
    int txImage;
    int rxImage;
};

// Asks for the versions; false (with its message) for a device the tool
// carries no image for.
bool chooseImageFamily(ImageFamily& family) {
    ComPortAPI_SetReadingTimeoutInMs(kVersionTimeoutMs);
    sendCommand("%fw -v", 0, 0, nullptr);
    // The whole version reply must come within this one read.
    uint32_t nBytesRead = 0;
    ComPortAPI_ReadCOM(gDataBuffer, DATA_BUFFER_SIZE - 1, &nBytesRead);
    gDataBuffer[nBytesRead] = 0;
    auto* text = reinterpret_cast<char*>(gDataBuffer);
    StrRemoveNL(text, ' ');

    const VersionReply reply = parseVersionReply(text);
    if (reply.nbr == 7) {
        console_printf("Checking firmware version ..............  %d.%02d.%02d \r\n", reply.fw_ver,
                       reply.fw_rev, reply.fw_sub);
        console_printf("Checking fpga version ..................  %s %d.%02d  device:%d\r\n",
                       reply.model, reply.fpga_ver, reply.fpga_rev, reply.fpga_type);
    }
    console_printf("Checking product .......... ");
    switch (reply.fpga_type) {
        case DEVICE_XC7A100_484:
            console_print_line("ENG. SAMPLE detected\r");
            family = {IMAGE_INDEX_TX_XC7A100, IMAGE_INDEX_RX_XC7A100};
            return true;
        case DEVICE_XC7A35_484:
            family = {IMAGE_INDEX_TX_XC7A35, IMAGE_INDEX_RX_XC7A35};
            return true;
        default:
            console_print_line("FAILED, Unknown product\r");
            return false;
    }
}

// Asks for the identity against each known string in turn; 0 when none matches.
int identifyImage(const ImageFamily& family) {
    struct Candidate {
        const char* identity;
        bool isTransmitter;
    };
    static const Candidate kCandidates[] = {
        {VALIDATE_TX_PRODUCT_ID_STRING, true},
        {VALIDATE_TX2_PRODUCT_ID_STRING, true},
        {VALIDATE_RX_PRODUCT_ID_STRING, false},
        {VALIDATE_RX2_PRODUCT_ID_STRING, false},
    };
    for (const Candidate& candidate : kCandidates) {
        if (sendCommand("%fw -p", 0, 1, candidate.identity) != 1) {
            continue;
        }
        if (candidate.isTransmitter) {
            console_print_line("TX OK\r");
            console_printf("%s", VALIDATE_TX_PRODUCT_ID_STRING);
            console_print_line("\r");
            return family.txImage;
        }
        console_print_line("RX OK\r");
        console_printf("%s", VALIDATE_RX_PRODUCT_ID_STRING);
        console_print_line("\r");
        return family.rxImage;
    }
    console_print_line("FAILED\r");
    return 0;
}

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

int uploadImage(const UploadPhase& phase, char* imageText) {
    if (ValidateFwAndConcatenateData(imageText) == 0) {
        console_print_line(phase.invalidDataMessage);
        return 0;
    }
    console_printf("%s", phase.preparingText);
    gDataConcatenatedCheckSum = flatImageCheckSum(gDataConcatenated, gDataConcatenatedLenght);

    char commandToSend[100];
    std::snprintf(commandToSend, sizeof(commandToSend), "%s%u %d", phase.commandPrefix,
                  gDataConcatenatedCheckSum, gDataConcatenatedLenght);
    ComPortAPI_SetReadingTimeoutInMs(phase.readyTimeoutMs);
    if (sendCommand(commandToSend, 0, 1, "Ready") != 1) {
        console_print_line("FAILED [Unit not ready]\r");
        return 0;
    }
    console_print_line("OK\r");

    console_printf("%s", phase.sendingText);
    // The unit takes every image at 115200 baud, whatever rate its console runs at.
    ComPortAPI_SetBaudRate(kUploadBaudRate);
    ComPortAPI_SetReadingTimeoutInMs(kTransferTimeoutMs);
    if (sendData(gDataConcatenated, gDataConcatenatedLenght, 1, "SUCCESS") != 1) {
        console_print_line("FAILED\r");
        return 0;
    }
    if (phase.reportTransfer) {
        console_print_line("OK\r");
    }
    return 1;
}

bool isStartupText(const char* text) {
    const size_t length = std::strlen(text);
    return length >= 3 && text[0] == '[' && text[length - 2] == '>' && text[length - 1] == '>';
}

// The unit reboots after the second image and comes back at its console rate.
void awaitReboot() {
    ComPortAPI_SetBaudRate(gBaudRate);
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
    ComPortAPI_ReadCOM(gDataBuffer, DATA_BUFFER_SIZE - 1, &nBytesRead);
    ComPortAPI_SetReadingTimeoutInMs(kStartupTextTimeoutMs);
    ComPortAPI_ReadCOM(gDataBuffer, DATA_BUFFER_SIZE - 1, &nBytesRead);
    gDataBuffer[nBytesRead] = 0;

    console_printf("\b\b\b\b");
    console_printf("100%%");
    if (isStartupText(reinterpret_cast<const char*>(gDataBuffer))) {
        console_print_line("\n\r\n\rThe update was successful, the unit is now operational\r");
    }
}

}  // namespace

int updateFirmware() {
    ImageFamily family{};
    if (!chooseImageFamily(family)) {
        return 0;
    }
    const int page_idx = identifyImage(family);
    if (page_idx == 0) {
        return 0;
    }
    std::free(gHexFPGA_Code);
    gHexFPGA_Code = newImageWorkingCopy(page_idx);
    if (gHexFPGA_Code == nullptr) {
        console_print_line("\r\nERROR: Not enough memory for the Programmable Logic data !\r");
        return 0;
    }
    if (uploadImage(kLogicPhase, gHexFPGA_Code) == 0 ||
        uploadImage(kFirmwarePhase, gHexFirmware) == 0) {
        return 0;
    }
    awaitReboot();
    return 1;
}
