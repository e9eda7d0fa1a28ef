// SPDX-License-Identifier: Apache-2.0
// The run as a whole: shared buffers, banner, finding the port, the update,
// the final message.

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "report/Console.h"
#include "report/Report.h"

namespace {

constexpr const char* kUpdateFailedMessage = "\n\rERROR: The update was not successful.\r\n";
using tessaril::kLargestComNumber;

// A probe sends no image, so it makes only the reply buffer: a station probes
// every silent socket every few seconds, and filling the image area each time
// was most of what an idle station cost.
bool prepareRun(bool probeOnly = false) {
    resetRunState();
    if ((probeOnly ? allocateReplyBuffer() : allocateRunBuffers()) == 0) {
        constexpr const char* kText = "Not enough memory to run the update !";
        console_printf("\r\nERROR: %s\r\n", kText);
        noteFailureCause(FailureKind::OutOfMemory, kText);
        return false;
    }
    return true;
}

// A failed open of gComPortNumber as the run's cause, in words that name the
// port as the operator did, else the device rather than this run's own number.
void noteOpenFailure() {
    const tessaril::PortError error = ComPortAPI_LastError();
    std::string port = ComPortAPI_PortName(gComPortNumber);
    if (port == "COM" + std::to_string(gComPortNumber)) {
        port = portDeviceName(gComPortNumber);
    }
    std::string text = ComPortAPI_OpenFailureText(error, port);
    if (text.empty()) {
        text = port + " could not be opened or configured.";
    }
    noteFailureCause(failureKindOfPortError(error), text);
}

enum class Entry { Number, NotANumber, NoInput };

// One decimal entry of the operator. Blank lines are passed over as a "%d"
// read would; anything else must be a whole number and nothing more.
Entry readOperatorNumber(long long& value, std::string& text) {
    do {
        if (!tessaril::platform().readConsoleLine(text)) {
            return Entry::NoInput;
        }
        const size_t first = text.find_first_not_of(" \t\r");
        const size_t last = text.find_last_not_of(" \t\r");
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    } while (text.empty());

    size_t position = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (position == text.size()) {
        return Entry::NotANumber;
    }
    value = 0;
    for (; position < text.size(); ++position) {
        if (std::isdigit(static_cast<unsigned char>(text[position])) == 0) {
            return Entry::NotANumber;
        }
        if (value <= static_cast<long long>(kLargestComNumber) *
                         100) {  // past every valid entry: stop growing
            value = value * 10 + (text[position] - '0');
        }
    }
    if (text[0] == '-') {
        value = -value;
    }
    return Entry::Number;
}

// Refuses an entry with a message that names what was wrong; no port is touched.
int refuseEntry(const std::string& problem, FailureKind kind = FailureKind::Other) {
    console_printf("\r\nERROR: %s\r\n", problem.c_str());
    noteFailureCause(kind, problem);
    dipsplayLastMessageToUserBeforeExit("");
    return EXIT_STATUS_PORT_FAILED;
}

// Discovery found no unit: before the operator is asked for a port, what the
// search could not say on its dotted line. No port at all, or the ports this
// user may not open, with what to do about it.
void tellWhyNoUnitWasFound() {
    const std::vector<tessaril::PortStatus> ports = tessaril::platform().listPorts();
    if (ports.empty()) {
        console_printf(
            "\r\nNo serial port was found on this computer: connect the unit's serial "
            "adapter (and install its driver), then run the tool again.");
        return;
    }
    for (const tessaril::PortStatus& port : ports) {
        if (port.state == tessaril::PortStatus::State::PermissionDenied) {
            const std::string name =
                portNameGiven(port.number, "COM" + std::to_string(port.number));
            console_printf(
                "\r\n%s",
                ComPortAPI_OpenFailureText(tessaril::PortError::PermissionDenied, name).c_str());
        }
    }
}

// The operator's port and rate, when discovery found no unit. 0 when the port
// is open at that rate, else the exit status of the run.
int obtainPortFromOperator() {
    console_printf("\n\r\n\rEnter the COM port number : ");
    long long number = 0;
    std::string text;
    Entry entry = readOperatorNumber(number, text);
    if (entry == Entry::NoInput) {
        if (tessaril::stopRequested()) {
            return EXIT_STATUS_INTERRUPTED;
        }
        return refuseEntry("No COM port number was entered.");
    }
    if (entry == Entry::NotANumber || !tessaril::isComNumber(number)) {
        return refuseEntry("\"" + console_excerpt(text) + "\" is not a COM port number (1 to " +
                           std::to_string(kLargestComNumber) + ").");
    }
    gComPortNumber = static_cast<int>(number);
    console_printf("\r\nOpening COM%d....................", gComPortNumber);
    if (ComPortAPI_OpenCOM(gComPortNumber) == 0) {
        noteOpenFailure();
        dipsplayLastMessageToUserBeforeExit("");
        return EXIT_STATUS_PORT_FAILED;
    }
    console_print_line("OK\r");

    console_printf("\n\r\n\rEnter the BAUD RATE       : ");
    entry = readOperatorNumber(number, text);
    if (entry == Entry::NoInput && tessaril::stopRequested()) {
        ComPortAPI_CloseCOM();
        return EXIT_STATUS_INTERRUPTED;
    }
    if (entry != Entry::Number || number < 1 || number > 0x7FFFFFFF) {
        ComPortAPI_CloseCOM();
        return refuseEntry(entry == Entry::NoInput
                               ? std::string("No baud rate was entered.")
                               : "\"" + console_excerpt(text) + "\" is not a baud rate.");
    }
    gBaudRate = static_cast<int>(number);
    console_printf("\r\nSetting baud rate at %d..........", gBaudRate);
    if (ComPortAPI_SetBaudRate(gBaudRate) == 0) {
        ComPortAPI_CloseCOM();
        return refuseEntry(baudRateRefusedText(gComPortNumber, gBaudRate),
                           FailureKind::PortRefused);
    }
    console_print_line("OK\r");
    return 0;
}

// Flow control on, the update, the port closed; what updateFirmware returned.
int updateOnOpenPort() {
    int result = UPDATE_FAILED;
    if (ComPortAPI_SetHardwareFlowControl(1) == 1) {
        result = updateFirmware();
    } else {
        const std::string text =
            ComPortAPI_PortName(gComPortNumber) + " does not accept hardware flow control (CTS).";
        console_printf("\r\nERROR: %s\r\n", text.c_str());
        noteFailureCause(FailureKind::PortRefused, text);
    }
    ComPortAPI_CloseCOM();
    return result;
}

// The operator stopped the run: the port is already closed and released; say
// where the update stood.
int reportInterruption() {
    noteFailureCause(FailureKind::Interrupted, "");
    ComPortAPI_CloseCOM();
    console_printf("\r\nStopped by the operator while %s: the update did not finish.", gRunStep);
    if (std::strncmp(gRunStep, "sending", 7) == 0) {
        console_printf(" The unit may hold a partial image.");
    }
    console_printf(" Run the update again.\r\n");
    return EXIT_STATUS_INTERRUPTED;
}

// What a run that reached the update ends with.
int statusOfUpdate(int result) {
    if (tessaril::stopRequested()) {
        return reportInterruption();
    }
    switch (result) {
        case UPDATE_SUCCEEDED:
            return EXIT_STATUS_SUCCESS;
        case UPDATE_NOT_RESTARTED:
            return EXIT_STATUS_NOT_RESTARTED;
        case UPDATE_NOT_VERIFIED:
            return EXIT_STATUS_NOT_VERIFIED;
        case UPDATE_SKIPPED:
            return EXIT_STATUS_SUCCESS;
        default:
            return EXIT_STATUS_UPDATE_FAILED;
    }
}

void announceRun() {
    console_printf("\n\rYou are about to upload the firmware version %s",
                   FIRMWARE_VERSION_TO_UPLOAD);
}

// A dry run says so from its first line: it sends nothing.
void announceIdentification() {
    console_printf(
        "\n\rIdentifying the unit; nothing is uploaded. An update would send the "
        "firmware version %s",
        FIRMWARE_VERSION_TO_UPLOAD);
}

bool unitIsCurrent() {
    return gUnitFirmwareVersion == FIRMWARE_VERSION_TO_UPLOAD;
}

// After the images an update would send: whether it would change the unit.
void tellWhatAnUpdateWouldChange() {
    if (unitIsCurrent()) {
        console_printf(
            "Already current: the unit runs the firmware version %s; an update would "
            "send the same version again.\r\n",
            FIRMWARE_VERSION_TO_UPLOAD);
    } else {
        console_printf("The unit runs the firmware version %s; an update would send %s.\r\n",
                       console_excerpt(gUnitFirmwareVersion).c_str(), FIRMWARE_VERSION_TO_UPLOAD);
    }
}

void announcePortFound() {
    console_print_line("OK\r");
    console_printf("COM PORT Number : %d", gComPortNumber);
    console_printf("\r\nBaud rate       : %d \r\n\r\n", gBaudRate);
}

// The same for a port the operator named: by its name, which may be a device.
void announceGivenPortFound() {
    console_print_line("OK\r");
    console_printf("Port            : %s", ComPortAPI_PortName(gComPortNumber).c_str());
    console_printf("\r\nBaud rate       : %d \r\n\r\n", gBaudRate);
}

// At a given rate the port opens whether or not a unit is there: a probe asks
// the unit's console before it says that one answers.
int probeAtGivenRate(int comNumber, int baudRate) {
    if (probeUnitConsole() == 1) {
        return 0;
    }
    ComPortAPI_CloseCOM();
    if (tessaril::stopRequested()) {
        return reportInterruption();
    }
    const std::string text = "No unit answered on " + ComPortAPI_PortName(comNumber) + " at " +
                             std::to_string(baudRate) + " baud.";
    console_printf("ERROR: %s\r\n", text.c_str());
    noteFailureCause(FailureKind::NoAnswer, text);
    return EXIT_STATUS_UPDATE_FAILED;
}

// Finds the unit on `comNumber` (probing the rates, or at the rate given:
// asking the unit there when `askUnit`) and leaves the port open at its rate:
// 0, or the exit status of the run.
int openUnitPort(int comNumber, int baudRate, bool askUnit = false) {
    if (baudRate == 0) {
        const std::string name = ComPortAPI_PortName(comNumber);
        console_printf("\n\r\n\rDetecting Baud Rate on %s..................", name.c_str());
        if (ComPortAPI_TestOpenCOM(comNumber) == 0) {
            console_printf("FAILED\r\nERROR: Opening %s failed !\r\n", name.c_str());
            const std::string cause = ComPortAPI_OpenFailureCause(comNumber);
            if (!cause.empty()) {
                console_printf("%s\r\n", cause.c_str());
            }
            noteOpenFailure();
            return EXIT_STATUS_PORT_FAILED;
        }
        ComPortAPI_CloseCOM();
        if (detectBaudrateOnPort(comNumber) == 1) {
            announceGivenPortFound();
            Report_Port(comNumber, gBaudRate, true);
            return 0;
        }
        if (tessaril::stopRequested()) {
            return reportInterruption();
        }
        const std::string text = "No unit answered on " + name + " at any baud rate.";
        console_printf("FAILED\r\nERROR: %s\r\n", text.c_str());
        noteFailureCause(FailureKind::NoAnswer, text);
        return EXIT_STATUS_UPDATE_FAILED;
    }
    gBaudRate = baudRate;
    console_printf("\r\nOpening %s....................", ComPortAPI_PortName(comNumber).c_str());
    if (ComPortAPI_OpenCOM(comNumber) == 0) {
        console_printf("\r\n");
        noteOpenFailure();
        return EXIT_STATUS_PORT_FAILED;
    }
    console_print_line("OK\r");
    console_printf("\r\nSetting baud rate at %d..........", baudRate);
    if (ComPortAPI_SetBaudRate(baudRate) == 0) {
        ComPortAPI_CloseCOM();
        const std::string text = baudRateRefusedText(comNumber, baudRate);
        console_printf("FAILED\r\nERROR: %s\r\n", text.c_str());
        noteFailureCause(FailureKind::PortRefused, text, std::to_string(baudRate) + " baud");
        return EXIT_STATUS_PORT_FAILED;
    }
    console_print_line("OK\r");
    console_printf("\r\n");
    if (askUnit) {
        const int status = probeAtGivenRate(comNumber, baudRate);
        if (status != 0) {
            return status;
        }
    }
    Report_Port(comNumber, baudRate, false);
    return 0;
}

// The run's outcome in one line, for the result event: what happened and, when
// it failed, the cause as the step that found it said it.
std::string resultMessage(int status, const FailureCause& failure) {
    const std::string cause = failure.text.empty() ? std::string() : ": " + failure.text;
    switch (status) {
        case EXIT_STATUS_SUCCESS:
            return "updated: the unit restarted and reports the firmware "
                   "version " FIRMWARE_VERSION_TO_UPLOAD;
        case EXIT_STATUS_NOT_RESTARTED:
            return "both images were sent and taken, but the unit's start-up text was not seen" +
                   cause;
        case EXIT_STATUS_NOT_VERIFIED:
            return "the unit restarted, but its firmware version is not the one uploaded" + cause;
        case EXIT_STATUS_INTERRUPTED:
            return "stopped by the operator while " +
                   (failure.step.empty() ? gRunStep : failure.step);
        case EXIT_STATUS_PORT_FAILED:
            return "the port could not be opened or set up" + cause;
        default:
            return "the update failed while " + (failure.step.empty() ? gRunStep : failure.step) +
                   cause;
    }
}

// The last lines of an update on a given port.
void closeUpdateOnGivenPort(int status) {
    if (status == EXIT_STATUS_NOT_RESTARTED) {
        console_printf(
            "\r\nWARNING: both images were sent and taken, but the unit's start-up text was "
            "not seen. Check that the unit restarted (power, cable) and that its console "
            "answers on %s at %d baud.\r\n",
            ComPortAPI_PortName(gComPortNumber).c_str(), gBaudRate);
    } else if (status == EXIT_STATUS_UPDATE_FAILED || status == EXIT_STATUS_NOT_VERIFIED) {
        console_printf("%s\r\n", kUpdateFailedMessage);
    } else if (status == EXIT_STATUS_SUCCESS) {
        console_printf("\r\n");
    }
}

// The run on a given port; its exit status, after the final lines.
int updateOnGivenPort(int comNumber, const PortRunOptions& options) {
    if (options.identifyOnly) {
        announceIdentification();
    } else {
        announceRun();
    }
    ComPortAPI_SetHardwareFlowControl(0);
    gComPortNumber = comNumber;
    gRunStep = "looking for the unit";
    int status = openUnitPort(comNumber, options.baudRate, options.probeOnly);
    if (status == 0 && (options.probeOnly || options.identifyOnly)) {
        // The run ends before the update: found, or identified and its update
        // told.
        if (options.identifyOnly) {
            const int described = describeUpdate();
            if (described == 1) {
                tellWhatAnUpdateWouldChange();
            }
            status = statusOfUpdate(described == 1 ? UPDATE_SUCCEEDED : UPDATE_FAILED);
        }
        ComPortAPI_CloseCOM();
        return status;
    }
    if (status == 0) {
        status = statusOfUpdate(updateOnOpenPort());
        closeUpdateOnGivenPort(status);
    }
    return status;
}

// A station's prober asks a silent line again after a pause, in the same
// process (starting one for each probe was most of what an idle station
// cost), until a unit answers, the port fails, or the run is stopped. Each
// silent probe is told, so that its parent knows the prober lives.
int probeAgainWhileSilent(int comNumber, const PortRunOptions& options, int status) {
    if (!options.probeOnly || options.probeEveryMs == 0) {
        return status;
    }
    while (status == EXIT_STATUS_UPDATE_FAILED && gFailureCause.kind == FailureKind::NoAnswer) {
        Report_Probe(false);
        tessaril::platform().sleepMs(options.probeEveryMs);
        if (tessaril::stopRequested()) {
            return reportInterruption();
        }
        gFailureCause = FailureCause{};
        status = openUnitPort(comNumber, options.baudRate, true);
        ComPortAPI_CloseCOM();
    }
    return status;
}

// A run that failed without a cause of its own still has one: its status's.
void noteCauseOfStatus(int status) {
    switch (status) {
        case EXIT_STATUS_SUCCESS:
            return;
        case EXIT_STATUS_NOT_RESTARTED:
            noteFailureCause(FailureKind::NoStartUpText, "");
            return;
        case EXIT_STATUS_NOT_VERIFIED:
            noteFailureCause(FailureKind::OtherVersion, "");
            return;
        case EXIT_STATUS_INTERRUPTED:
            noteFailureCause(FailureKind::Interrupted, "");
            return;
        default:
            noteFailureCause(FailureKind::Other, "");
            return;
    }
}

// The unit's console after a failed upload phase: at the upload rate when it
// had switched to it for the image, else at its console rate. True when it
// answers the probe at either; the port is left at that rate.
bool unitConsoleAnswers() {
    constexpr int kProbeTimeoutMs = 1000;
    const int current = static_cast<int>(g_dcb.BaudRate);
    const int rates[] = {current, gBaudRate};
    const int count = gBaudRate != 0 && gBaudRate != current ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        const int rate = rates[i];
        if (!applyBaudRate(rate) || !applyReadTimeout(kProbeTimeoutMs)) {
            return false;
        }
        if (probeUnitConsole() == 1) {
            return true;
        }
        if (tessaril::stopRequested() || ComPortAPI_LastError() != tessaril::PortError::None) {
            return false;
        }
    }
    return false;
}

}  // namespace

bool retryUploadPhase(const char* phase) {
    if (gUploadRetriesUsed >= gUploadRetries || tessaril::stopRequested() ||
        !failureKindIsRetryable(gFailureCause.kind) ||
        ComPortAPI_LastError() == tessaril::PortError::Lost ||
        ComPortAPI_LastError() == tessaril::PortError::Stalled) {
        return false;
    }
    const FailureCause failed = gFailureCause;
    gRunStep = "checking that the unit's console answers before a retry";
    console_printf("Checking that the unit answers before trying again .. ");
    if (!unitConsoleAnswers()) {
        console_print_line("FAILED\r");
        return false;
    }
    console_print_line("OK\r");
    ++gUploadRetriesUsed;
    console_printf("Trying the %s again (retry %d of %d): %s\r\n", phase, gUploadRetriesUsed,
                   gUploadRetries, failureKindWords(failed.kind));
    Report_Retry(phase, gUploadRetriesUsed + 1, reportCauseOf(failed));
    // A success after the retry must not report the failure it overcame.
    gFailureCause = FailureCause{};
    return true;
}

void dipsplayLastMessageToUserBeforeExit(const char* lastMessage) {
    console_printf("%s", lastMessage);
    console_printf("\r\nPress any key to exit");
    tessaril::platform().waitForKey();
}

int runInteractiveUpdate() {
    if (!prepareRun()) {
        dipsplayLastMessageToUserBeforeExit("");
        return EXIT_STATUS_UPDATE_FAILED;
    }
    tessaril::platform().watchInterruptions();
    announceRun();
    console_printf("\n\r\n\rDetecting COM port and Baud Rate..................");
    ComPortAPI_SetHardwareFlowControl(0);  // no port open yet: stored for the opens to come
    gRunStep = "looking for the unit";
    if (detectComPortAndBaudrate() == 1) {
        announcePortFound();
    } else if (tessaril::stopRequested()) {
        const int status = reportInterruption();
        releaseRunBuffers();
        return status;
    } else {
        console_printf("FAILED");
        tellWhyNoUnitWasFound();
        gRunStep = "waiting for the port and the baud rate";
        const int status = obtainPortFromOperator();
        if (status != 0) {
            const int ended = status == EXIT_STATUS_INTERRUPTED ? reportInterruption() : status;
            releaseRunBuffers();
            return ended;
        }
    }
    const int result = updateOnOpenPort();
    const int status = statusOfUpdate(result);
    if (status != EXIT_STATUS_INTERRUPTED) {
        // The texts of the interactive run stay as they are: a unit whose
        // start-up was not seen ends like a success, only the status differs.
        dipsplayLastMessageToUserBeforeExit(result == UPDATE_FAILED ? kUpdateFailedMessage : "");
    }
    releaseRunBuffers();
    return status;
}

int runUpdateOnPort(int comNumber, const PortRunOptions& options) {
    // In a log, progress reads better as lines than as backspaces.
    const bool watched = tessaril::platform().consoleIsTerminal(
        options.json ? tessaril::ConsoleStream::Error : tessaril::ConsoleStream::Output);
    Report_Begin(options.json, watched ? ProgressStyle::InPlace : ProgressStyle::Lines);
    Report_Start(options.fast);
    int status = EXIT_STATUS_UPDATE_FAILED;
    if (prepareRun(options.probeOnly)) {
        gFastAcknowledgements = options.fast;
        gVerifyFirmwareAfterRestart = true;
        ComPortAPI_NamePort(comNumber, portNameGiven(comNumber, options.portName));
        gUploadRetries = options.retries;
        gSkipCurrentFirmware = options.skipCurrent;
        tessaril::platform().watchInterruptions();
        if (options.parentProcess != 0) {
            // Once the stop is watched for, so that a parent's end stops this
            // run as a supervisor's stop does: port released, status 130.
            tessaril::platform().stopWithParent(options.parentProcess);
        }
        status = updateOnGivenPort(comNumber, options);
        status = probeAgainWhileSilent(comNumber, options, status);
    }
    releaseRunBuffers();
    noteCauseOfStatus(status);
    const bool found = options.probeOnly && status == EXIT_STATUS_SUCCESS;
    const bool identified = options.identifyOnly && status == EXIT_STATUS_SUCCESS;
    std::string message = resultMessage(status, gFailureCause);
    if (found) {
        message = "a unit answers on " + ComPortAPI_PortName(comNumber) + " at " +
                  std::to_string(gBaudRate) + " baud";
    } else if (identified) {
        message =
            "identified on " + ComPortAPI_PortName(comNumber) + " at " + std::to_string(gBaudRate) +
            " baud" +
            (unitIsCurrent() ? ", already current (firmware " FIRMWARE_VERSION_TO_UPLOAD ")" : "") +
            "; nothing else was sent";
    } else if (status == EXIT_STATUS_SUCCESS && gFailureCause.kind == FailureKind::AlreadyCurrent) {
        message =
            "skipped: the unit already reports the firmware version " FIRMWARE_VERSION_TO_UPLOAD
            "; nothing was sent";
    }
    Report_Result(status, message, gFailureCause, gUploadRetriesUsed);
    Report_End();
    return status;
}
