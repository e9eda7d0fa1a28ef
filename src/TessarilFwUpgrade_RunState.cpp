// SPDX-License-Identifier: Apache-2.0
// The run's shared state: where it is defined, how it is had and given back,
// and what a fresh run looks like.

#include <cstdlib>
#include <cstring>
#include <string>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "firmware/BinImage.h"
#include "platform/Platform.h"
#include "report/Report.h"

// The four buffer pointers are null when nothing is held. The memory comes from calloc and is
// given back with std::free. The two image texts are also freed and set to null by
// assemblePhaseImage once assembled, so a pointer may be null in the middle of a run.
char* gHexFirmware = nullptr;
char* gHexFPGA_Code = nullptr;
uint8_t* gDataBuffer = nullptr;
uint8_t* gDataConcatenated = nullptr;
int32_t gDataConcatenatedLenght = 0;
uint32_t gDataConcatenatedCheckSum = 0;
// Zero means that no port is chosen; noteFailureCause then leaves the device name empty.
int gComPortNumber = 0;
// The rate of the unit's console. Images go out at the upload rate, and awaitReboot sets the port
// back to this one to hear the start-up text.
int gBaudRate = 0;
// Set this before starting work that can fail, since noteFailureCause records whatever step stands
// here at that moment. The steps assign string literals, so nothing is freed.
const char* gRunStep = "starting";
bool gFastAcknowledgements = false;
bool gVerifyFirmwareAfterRestart = false;
int gUploadRetries = 0;
int gUploadRetriesUsed = 0;
// When set, updateFirmware sends nothing if gUnitFirmwareVersion equals the version to upload.
bool gSkipCurrentFirmware = false;
std::string gUnitFirmwareVersion;
// The weightiest cause noted so far, not the latest one; noteFailureCause decides what may replace
// it.
FailureCause gFailureCause;

namespace {

// Names must differ from one another, because failureKindFromName takes the first match, and the
// row for Other must stay last, because entryOf falls back on the last row.
struct FailureKindEntry {
    FailureKind kind;
    const char* name;
    const char* words;
};

// One table for a kind's name in the records and its words in a summary.
constexpr FailureKindEntry kFailureKinds[] = {
    {FailureKind::None, "", ""},
    {FailureKind::PortBusy, "port-busy", "the port is held by another program"},
    {FailureKind::Permission, "permission", "permission to open the port is denied"},
    {FailureKind::NotASerialPort, "not-a-serial-port", "the device is not a serial port"},
    {FailureKind::Absent, "absent", "the port does not exist"},
    {FailureKind::OwnTerminal, "own-terminal", "the port is the terminal the tool runs in"},
    {FailureKind::PortRefused, "port-refused-setting", "the port refused a setting"},
    {FailureKind::PortLost, "port-lost", "the port was lost (adapter unplugged)"},
    {FailureKind::Stalled, "stalled", "the unit stopped taking data (check RTS/CTS)"},
    {FailureKind::NoAnswer, "no-answer", "the unit did not answer"},
    {FailureKind::WrongAnswer, "wrong-answer", "the unit gave an unexpected answer"},
    {FailureKind::RefusedChecksum, "refused-checksum", "the unit refused the image's checksum"},
    {FailureKind::NotReady, "not-ready", "the unit was not ready for an image"},
    {FailureKind::UnknownUnit, "unknown-unit", "a unit this tool carries no image for"},
    {FailureKind::InvalidImage, "invalid-image", "an embedded image is not valid"},
    {FailureKind::OutOfMemory, "out-of-memory", "not enough memory"},
    {FailureKind::Interrupted, "interrupted", "stopped by the operator"},
    {FailureKind::NoStartUpText, "no-start-up-text", "the unit's start-up text was not seen"},
    {FailureKind::OtherVersion, "other-version",
     "after its restart the unit reports another firmware version"},
    {FailureKind::AlreadyCurrent, "already-current",
     "already at firmware " FIRMWARE_VERSION_TO_UPLOAD ", left as it is"},
    {FailureKind::Other, "other", "the update failed"},
};

// A kind without a row gets the last one, Other, so the reference is valid for any value and, the
// table being static, stays so.
const FailureKindEntry& entryOf(FailureKind kind) {
    for (const FailureKindEntry& entry : kFailureKinds) {
        if (entry.kind == kind) {
            return entry;
        }
    }
    return kFailureKinds[sizeof(kFailureKinds) / sizeof(kFailureKinds[0]) - 1];
}

}  // namespace

namespace {

// How strongly a kind explains the run's end: an operator's stop ends the run
// whatever came before it, and a lost port explains every failure after it.
int weightOf(FailureKind kind) {
    switch (kind) {
        case FailureKind::None:
            return 0;
        case FailureKind::Interrupted:
            return 3;
        case FailureKind::PortLost:
            return 2;
        default:
            return 1;
    }
}

}  // namespace

// Only a strictly heavier kind replaces the cause held. NoAnswer (1) gives way to PortLost (2), a
// later NoAnswer is dropped, and Interrupted (3) still takes over; between kinds of equal weight
// the first one stays. None (0) is never recorded. Step and device are read from the run's state
// at the time of the call, so note a failure before moving on to another step.
void noteFailureCause(FailureKind kind, const std::string& text, const std::string& detail) {
    if (weightOf(kind) <= weightOf(gFailureCause.kind)) {
        return;
    }
    gFailureCause.kind = kind;
    gFailureCause.step = gRunStep;
    gFailureCause.device = gComPortNumber != 0 ? portDeviceName(gComPortNumber) : std::string();
    gFailureCause.detail = detail;
    gFailureCause.text = text;
}

// Every kind not listed here gives false, so a kind added to the enum is not retryable until it is
// named.
bool failureKindIsRetryable(FailureKind kind) {
    return kind == FailureKind::NotReady || kind == FailureKind::RefusedChecksum ||
           kind == FailureKind::NoAnswer;
}

// A number that isComNumber turns down is never passed to the platform. That case and an empty
// platform name both fall back to the number itself, so 7 becomes "COM7".
std::string portDeviceName(int comNumber) {
    std::string device =
        tessaril::isComNumber(comNumber) ? tessaril::platform().portDevice(comNumber) : "";
    return device.empty() ? "COM" + std::to_string(comNumber) : device;
}

std::string portNameGiven(int comNumber, const std::string& given) {
    std::string com = "COM" + std::to_string(comNumber);
    if (given.empty()) {
        return com;
    }
    if (given != com) {
        return given;  // a device, named as the operator named it
    }
    // On Linux a COM number is this tool's own: the device says which port it is.
    const std::string device =
        tessaril::isComNumber(comNumber) ? tessaril::platform().portDevice(comNumber) : "";
    return !device.empty() && device.front() == '/' ? com + " (" + device + ")" : com;
}

const char* failureKindName(FailureKind kind) {
    return entryOf(kind).name;
}

// The reverse of failureKindName, by exact match: "stalled" gives Stalled. The empty name is kept
// from matching the row for None, so it gives Other, as an unknown name does; None therefore does
// not survive the round trip.
FailureKind failureKindFromName(const std::string& name) {
    for (const FailureKindEntry& entry : kFailureKinds) {
        if (!name.empty() && name == entry.name) {
            return entry.kind;
        }
    }
    return FailureKind::Other;
}

const char* failureKindWords(FailureKind kind) {
    return entryOf(kind).words;
}

// The kind travels as its record name, and cause.text is not carried over.
ReportCause reportCauseOf(const FailureCause& cause) {
    return ReportCause{failureKindName(cause.kind), cause.step, cause.device, cause.detail};
}

// The second argument selects the overload that takes a version, so this does not call itself.
void Report_Start(bool fast) {
    Report_Start(fast, FIRMWARE_VERSION_TO_UPLOAD);
}

void Report_Result(int exitStatus, const std::string& message, const FailureCause& cause,
                   int retries) {
    Report_Result(exitStatus, message, reportCauseOf(cause), retries);
}

// None gives Other, not FailureKind::None, so a caller that has already seen a failure always gets
// a kind that noteFailureCause can record.
FailureKind failureKindOfPortError(tessaril::PortError error) {
    switch (error) {
        case tessaril::PortError::Busy:
            return FailureKind::PortBusy;
        case tessaril::PortError::PermissionDenied:
            return FailureKind::Permission;
        case tessaril::PortError::NotSerial:
            return FailureKind::NotASerialPort;
        case tessaril::PortError::Missing:
            return FailureKind::Absent;
        case tessaril::PortError::OwnTerminal:
            return FailureKind::OwnTerminal;
        case tessaril::PortError::Lost:
            return FailureKind::PortLost;
        case tessaril::PortError::Stalled:
            return FailureKind::Stalled;
        case tessaril::PortError::Interrupted:
            return FailureKind::Interrupted;
        case tessaril::PortError::Refused:
            return FailureKind::PortRefused;
        case tessaril::PortError::None:
        case tessaril::PortError::Other:
            break;
    }
    return FailureKind::Other;
}

// Null stands for both an index outside the catalogue and a lack of memory. The caller owns the
// copy and gives it back with std::free. A copy is needed because assembly consumes the text,
// while the catalogue entry must stay whole.
char* newImageWorkingCopy(int index) {
    if (index < 0 || index >= AUTOGEN_FILES_COUNT) {
        return nullptr;
    }
    const autogen_files& entry = AUTOGEN_FILES[index];
    // The zeroed allocation leaves the padding after the text at zero, so the copy below needs to
    // write the text alone.
    auto* copy = static_cast<char*>(
        std::calloc(static_cast<size_t>(entry.fileDataLength) + WORKING_COPY_PADDING, 1));
    if (copy != nullptr) {
        std::memcpy(copy, entry.fileData, static_cast<size_t>(entry.fileDataLength));
    }
    return copy;
}

// Gives both buffers or neither. The pointers are overwritten without a look at their old values,
// so release earlier buffers first, as resetRunState does.
int allocateSharedBuffers() {
    gDataConcatenated =
        static_cast<uint8_t*>(std::calloc(static_cast<size_t>(CONCAT_BUFFER_ALLOCATION), 1));
    gDataBuffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(DATA_BUFFER_SIZE), 1));
    // One test serves whichever allocation failed, since freeing a null pointer does nothing.
    if (gDataConcatenated == nullptr || gDataBuffer == nullptr) {
        releaseSharedBuffers();
        return 0;
    }
    // The 16 bytes beyond the image area stay zero.
    std::memset(gDataConcatenated, 0xFF, static_cast<size_t>(CONCAT_BUFFER_SIZE));
    return 1;
}

// Takes the reply buffer without the image area; releaseSharedBuffers gives it back too, the other
// pointer being null or freed with it.
int allocateReplyBuffer() {
    gDataBuffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(DATA_BUFFER_SIZE), 1));
    return gDataBuffer != nullptr ? 1 : 0;
}

// Setting the pointers to null makes a second call harmless.
void releaseSharedBuffers() {
    std::free(gDataBuffer);
    gDataBuffer = nullptr;
    std::free(gDataConcatenated);
    gDataConcatenated = nullptr;
}

// All or nothing, like allocateSharedBuffers. The FPGA text is not taken here, because which one
// is needed is known only once identifyAndCopyLogicImage has identified the unit.
int allocateRunBuffers() {
    gHexFirmware = newImageWorkingCopy(IMAGE_INDEX_MCU);
    // If the firmware copy fails, the shared buffers are not tried; if they fail, they have
    // cleaned up after themselves, so only the copy is left to free.
    if (gHexFirmware == nullptr || allocateSharedBuffers() == 0) {
        std::free(gHexFirmware);
        gHexFirmware = nullptr;
        return 0;
    }
    return 1;
}

// May be called at any stage of a run, since whatever was not taken, or was already freed, is
// null.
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
    gUploadRetries = 0;
    gUploadRetriesUsed = 0;
    gSkipCurrentFirmware = false;
    gUnitFirmwareVersion.clear();
    gFailureCause = FailureCause{};
    ComPortAPI_NamePort(0, "");
    tessaril::resetInterruptions();
}
