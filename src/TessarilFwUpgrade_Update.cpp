// SPDX-License-Identifier: Apache-2.0
// The update sequence: identify the unit, upload the programmable logic and the
// microcontroller firmware, wait for the reboot.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "firmware/BinImage.h"
#include "platform/Platform.h"
#include "report/Console.h"
#include "report/EventNames.h"
#include "report/Report.h"

namespace {

constexpr int kLogicReadyTimeoutMs = 10000;
constexpr int kFirmwareReadyTimeoutMs = 5000;
constexpr int kTransferTimeoutMs = 1000;
constexpr int kStartupTextTimeoutMs = 11000;
constexpr int kUploadBaudRate = 115200;
constexpr int kRebootIntervals = 46;  // max_cnt
constexpr uint32_t kRebootIntervalMs = 3000;
constexpr uint32_t kSettlingPauseMs = 100;

struct UploadPhase {
    ReportPhase phase;
    const char* invalidDataText;
    const char* preparingText;
    const char* commandPrefix;
    int readyTimeoutMs;
    const char* sendingText;
    bool reportTransfer;    // the firmware transfer's OK comes with the reboot step
    const char* readyStep;  // what the run is doing, for an interruption's line
    const char* sendStep;
};

const UploadPhase kLogicPhase = {
    ReportPhase::Logic,
    "Programmable Logic data is not valid !",
    "Preparing to Upload Programmable Logic ............ ",
    "%fw -l ",
    kLogicReadyTimeoutMs,
    "Sending Programmable Logic data ................... ",
    true,
    "asking the unit to take the programmable logic",
    "sending the programmable logic",
};

const UploadPhase kFirmwarePhase = {
    ReportPhase::Firmware,
    "uC Firmware data is not valid !",
    "Preparing to Upload Firmware ...................... ",
    "%fw -h ",
    kFirmwareReadyTimeoutMs,
    "Sending data ...................................... ",
    false,
    "asking the unit to take the firmware",
    "sending the firmware",
};

// Sends one assembled image: its command with checksum and length, "Ready",
// the bytes at the upload rate, "SUCCESS".
int uploadImage(const UploadPhase& phase, const FlatImage& image) {
    console_printf("%s", phase.preparingText);
    char commandToSend[100];
    std::snprintf(commandToSend, sizeof(commandToSend), "%s%u %d", phase.commandPrefix,
                  image.checkSum, image.length);
    const uint64_t askedAtMs = tessaril::platform().nowMs();
    if (!applyReadTimeout(phase.readyTimeoutMs) || sendCommand(commandToSend, 0, 1, "Ready") != 1) {
        console_print_line("FAILED [Unit not ready]\r");
        noteFailureCause(FailureKind::NotReady, "", lastDeviceResponse());
        return 0;
    }
    Report_Ready(phase.phase, tessaril::platform().nowMs() - askedAtMs);
    console_print_line("OK\r");
    if (gFastAcknowledgements && g_dcb.BaudRate != kUploadBaudRate) {
        // The unit said "Ready" at once; leave it a moment to switch its line to
        // the upload rate before this side changes rate and sends.
        tessaril::platform().sleepMs(kSettlingPauseMs);
    }

    console_printf("%s", phase.sendingText);
    gRunStep = phase.sendStep;
    // The unit takes every image at 115200 baud, whatever rate its console runs at.
    if (!applyBaudRate(kUploadBaudRate) || !applyReadTimeout(kTransferTimeoutMs)) {
        console_print_line("FAILED\r");
        return 0;
    }
    const uint64_t sendingSinceMs = tessaril::platform().nowMs();
    if (sendData(image.data, image.length, 1, "SUCCESS") != 1) {
        console_print_line("FAILED\r");
        return 0;
    }
    Report_Transferred(image.length, tessaril::platform().nowMs() - sendingSinceMs);
    if (phase.reportTransfer) {
        console_print_line("OK\r");
    }
    return 1;
}

// Assembles the phase's image text and sends it. The text is consumed by its
// assembly and read by nothing after it: it is freed at once, so a run never
// holds an FPGA text (up to 4 MB) beside the flat image it became.
int assemblePhaseImage(const UploadPhase& phase, int catalogueIndex, char*& imageText,
                       FlatImage& image) {
    gRunStep = phase.readyStep;
    const int assembled = assembleFlatImage(imageText, image);
    std::free(imageText);
    imageText = nullptr;
    if (assembled == 0) {
        console_printf("\r\nERROR: %s\r\n", phase.invalidDataText);
        noteFailureCause(FailureKind::InvalidImage, phase.invalidDataText);
        return 0;
    }
    const bool known = catalogueIndex >= 0 && catalogueIndex < AUTOGEN_FILES_COUNT;
    Report_Image(phase.phase,
                 ReportImage{catalogueIndex, known ? AUTOGEN_FILES[catalogueIndex].filePath : "",
                             image.length, image.checkSum});
    return 1;
}

// The flat image stays in its area while the phase lasts, so a retry sends the
// same bytes again from the upload command.
int assembleAndUpload(const UploadPhase& phase, int catalogueIndex, char*& imageText) {
    FlatImage image;
    if (assemblePhaseImage(phase, catalogueIndex, imageText, image) == 0) {
        return 0;
    }
    const char* phaseName =
        phase.phase == ReportPhase::Logic ? report::kPhaseLogic : report::kPhaseFirmware;
    while (uploadImage(phase, image) == 0) {
        if (!retryUploadPhase(phaseName)) {
            return 0;
        }
        gRunStep = phase.readyStep;
    }
    return 1;
}

// The image a phase would send, in a line: what an identification-only run
// tells instead of sending it.
void describePhaseImage(const char* what, int catalogueIndex, const FlatImage& image) {
    console_printf("  %-22s %s, %d bytes, checksum %u\r\n", what,
                   AUTOGEN_FILES[catalogueIndex].filePath, image.length, image.checkSum);
}

// The unit's start-up text begins with "[" and ends with ">>". What came before
// it (boot noise, bytes at another rate) does not hide it: the last "[" of all
// that was received, up to the final ">>", counts.
bool endsWithStartupText(const std::string& received) {
    const size_t length = received.size();
    if (length < 3 || received.compare(length - 2, 2, ">>") != 0) {
        return false;
    }
    const size_t start = received.rfind('[', length - 3);
    return start != std::string::npos;
}

// The start-up text as the unit wrote it, for the record: its last lines up to
// the ">>", from the first "[" among them (what came before is boot noise).
std::string startupText(const std::string& received) {
    constexpr size_t kShown = 1024;
    const std::string tail =
        received.size() > kShown ? received.substr(received.size() - kShown) : received;
    const size_t start = tail.find('[');
    return start == std::string::npos ? std::string() : tail.substr(start);
}

// Keeps what one read of the reboot wait brought; only the newest part can
// hold the start-up text.
void keepReceived(std::string& received, const char* bytes, uint32_t count) {
    constexpr size_t kKept = size_t{64} * 1024;
    received.append(bytes, count);
    if (received.size() > kKept) {
        received.erase(0, received.size() - kKept);
    }
}

// The unit reboots after the second image and comes back at its console rate.
bool startupTextSeen(const std::string& received, const char*) {
    return endsWithStartupText(received);
}

// One period of the wait: the line listened to for `windowMs`, all it brings
// kept. With fast acknowledgements the period ends as soon as the start-up text
// is there. False when the port cannot be set for it.
bool listen(std::string& received, int windowMs) {
    if (!applyReadTimeout(windowMs)) {
        return false;
    }
    if (gFastAcknowledgements) {
        std::string heard;
        readUntilComplete(heard, static_cast<uint32_t>(windowMs), startupTextSeen, nullptr);
        keepReceived(received, heard.data(), static_cast<uint32_t>(heard.size()));
        return true;
    }
    uint32_t nBytesRead = 0;
    const char* bytes = readDeviceReply(nBytesRead);
    keepReceived(received, bytes, nBytesRead);
    return true;
}

// The port is read all through the wait, so a start-up text that comes early
// counts as much as one that comes in the final reads. With fast
// acknowledgements the wait ends once it has come.
int awaitReboot() {
    gRunStep = "waiting for the unit to restart";
    if (!applyBaudRate(gBaudRate)) {
        return UPDATE_FAILED;
    }
    console_printf(" OK\n\r\n\r");
    console_printf("Please wait while the unit is rebooting ........... ");
    std::string received;
    const auto heardEnough = [&received] {
        return gFastAcknowledgements && endsWithStartupText(received);
    };
    // After each period: the wait goes on (kGoOn), or ends with this outcome. A
    // lost port leaves both images in and the unit's restart unseen.
    constexpr int kGoOn = -1;
    const auto periodOutcome = [] {
        if (tessaril::stopRequested()) {
            return UPDATE_FAILED;
        }
        if (ComPortAPI_LastError() == tessaril::PortError::Lost) {
            reportPortFailure();
            return UPDATE_NOT_RESTARTED;
        }
        return kGoOn;
    };
    const uint64_t waitingSinceMs = tessaril::platform().nowMs();
    const auto restartOutcome = [&received, waitingSinceMs](int outcome) {
        const bool seen = outcome == UPDATE_SUCCEEDED;
        Report_Restart(seen, tessaril::platform().nowMs() - waitingSinceMs,
                       seen ? startupText(received) : std::string());
        return outcome;
    };
    bool finalReads = true;
    for (int i = 0; i < kRebootIntervals; ++i) {
        Report_RestartProgress(i * 100 / kRebootIntervals);
        // One period lasts the interval: the line is listened to, never left idle.
        if (!listen(received, static_cast<int>(kRebootIntervalMs))) {
            return restartOutcome(UPDATE_FAILED);
        }
        if (const int outcome = periodOutcome(); outcome != kGoOn) {
            return restartOutcome(outcome);
        }
        if (heardEnough()) {
            finalReads = false;  // the display jumps to 100 %
            break;
        }
    }
    if (finalReads) {
        Report_RestartProgress(kRebootIntervals * 100 / kRebootIntervals);
        if (!listen(received, kTransferTimeoutMs)) {
            return restartOutcome(UPDATE_FAILED);
        }
        if (!heardEnough() && !listen(received, kStartupTextTimeoutMs)) {
            return restartOutcome(UPDATE_FAILED);
        }
        if (const int outcome = periodOutcome(); outcome != kGoOn) {
            return restartOutcome(outcome);
        }
    }

    Report_RestartProgress(100);
    if (!endsWithStartupText(received)) {
        noteFailureCause(FailureKind::NoStartUpText, "", startupText(received));
        return restartOutcome(UPDATE_NOT_RESTARTED);
    }
    restartOutcome(UPDATE_SUCCEEDED);
    if (gVerifyFirmwareAfterRestart && verifyUploadedFirmware() == 0) {
        return UPDATE_NOT_VERIFIED;
    }
    console_print_line("\n\r\n\rThe update was successful, the unit is now operational\r");
    return UPDATE_SUCCEEDED;
}

}  // namespace

std::string baudRateRefusedText(int comNumber, int baudRate) {
    return ComPortAPI_PortName(comNumber) + " does not accept the baud rate " +
           std::to_string(baudRate) + ".";
}

bool applyReadTimeout(int timeoutInMs) {
    if (ComPortAPI_SetReadingTimeoutInMs(timeoutInMs) == 1) {
        return true;
    }
    const std::string text = ComPortAPI_PortName(gComPortNumber) +
                             " does not accept the read time-out " + std::to_string(timeoutInMs) +
                             " ms.";
    console_printf("\r\nERROR: %s\r\n", text.c_str());
    noteFailureCause(FailureKind::PortRefused, text, std::to_string(timeoutInMs) + " ms");
    return false;
}

bool applyBaudRate(int baudRate) {
    if (ComPortAPI_SetBaudRate(baudRate) == 1) {
        return true;
    }
    const std::string text = baudRateRefusedText(gComPortNumber, baudRate);
    console_printf("\r\nERROR: %s\r\n", text.c_str());
    noteFailureCause(FailureKind::PortRefused, text, std::to_string(baudRate) + " baud");
    return false;
}

// Identifies the unit and takes the working copy of the FPGA image it needs;
// its catalogue index, or IMAGE_INDEX_NONE (its message printed).
int identifyAndCopyLogicImage() {
    gRunStep = "identifying the unit";
    const int page_idx = identifyUnitImage();
    if (page_idx == IMAGE_INDEX_NONE) {
        return IMAGE_INDEX_NONE;
    }
    std::free(gHexFPGA_Code);
    gHexFPGA_Code = newImageWorkingCopy(page_idx);
    if (gHexFPGA_Code == nullptr) {
        constexpr const char* kText = "Not enough memory for the Programmable Logic data !";
        console_printf("\r\nERROR: %s\r\n", kText);
        noteFailureCause(FailureKind::OutOfMemory, kText);
        return IMAGE_INDEX_NONE;
    }
    return page_idx;
}

int updateFirmware() {
    const int page_idx = identifyAndCopyLogicImage();
    if (page_idx == IMAGE_INDEX_NONE) {
        return 0;
    }
    if (gSkipCurrentFirmware && gUnitFirmwareVersion == FIRMWARE_VERSION_TO_UPLOAD) {
        // The logic image always goes before the firmware: a unit that runs
        // this firmware has had this release's logic image too.
        const std::string text = "the unit already runs the firmware version " +
                                 gUnitFirmwareVersion + ": nothing is sent.";
        console_printf("\r\n%s\r\n", text.c_str());
        noteFailureCause(FailureKind::AlreadyCurrent, text, gUnitFirmwareVersion);
        Report_Skipped(gUnitFirmwareVersion, failureKindName(FailureKind::AlreadyCurrent));
        return UPDATE_SKIPPED;
    }
    if (assembleAndUpload(kLogicPhase, page_idx, gHexFPGA_Code) == 0 ||
        assembleAndUpload(kFirmwarePhase, IMAGE_INDEX_MCU, gHexFirmware) == 0) {
        return 0;
    }
    return awaitReboot();
}

int describeUpdate() {
    const int page_idx = identifyAndCopyLogicImage();
    if (page_idx == IMAGE_INDEX_NONE) {
        return 0;
    }
    FlatImage logic;
    if (assemblePhaseImage(kLogicPhase, page_idx, gHexFPGA_Code, logic) == 0) {
        return 0;
    }
    // The flat image area holds one image at a time: the logic image is
    // described before the firmware takes its place.
    console_printf("\r\nIdentified; nothing else is sent. An update would send:\r\n");
    describePhaseImage("the programmable logic", page_idx, logic);
    FlatImage firmware;
    if (assemblePhaseImage(kFirmwarePhase, IMAGE_INDEX_MCU, gHexFirmware, firmware) == 0) {
        return 0;
    }
    describePhaseImage("the firmware " FIRMWARE_VERSION_TO_UPLOAD, IMAGE_INDEX_MCU, firmware);
    return 1;
}
