// SPDX-License-Identifier: Apache-2.0
#pragma once
// The update tool: its shared state, the console exchange with the unit, port
// discovery, flat image assembly, the update sequence, the console driver and
// the web upload package. Each section below names the file that defines it;
// docs/protocol.md describes the unit's console as these sections speak it.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "protocol/DiscoveryRates.h"

struct ReportCause;

#define FIRMWARE_VERSION_TO_UPLOAD "1.0.10"

#define DATA_BUFFER_SIZE (1024 * 1000)
#define CONCAT_BUFFER_SIZE (4 * 1024 * 1024)
// The flat image area keeps 16 zero bytes beyond the 0xFF-filled part.
#define CONCAT_BUFFER_ALLOCATION (CONCAT_BUFFER_SIZE + 16)
// Working copies of an image text end in this many zero bytes.
#define WORKING_COPY_PADDING 16

#define DATA_PIECE_SIZE 10240

// FPGA device codes, the last field of the unit's version reply.
#define DEVICE_NONE 0
#define DEVICE_XC7A35_484 1
#define DEVICE_XC7A50_484 2
#define DEVICE_XC7A75_484 3
#define DEVICE_XC7A100_484 4
#define DEVICE_XC7A200_S484 5
#define DEVICE_XC7A200_F484 6
#define DEVICE_XC7A75_676 7
#define DEVICE_XC7A100_676 8
#define DEVICE_XC7A15_484 9

#define VALIDATE_TX_PRODUCT_ID_STRING "Velkor 6G SDI EXTENDER TX\r\n>>"
#define VALIDATE_TX2_PRODUCT_ID_STRING "Velkor 6G SDI EXT SORVANTIS-B TX\r\n>>"
#define VALIDATE_RX_PRODUCT_ID_STRING "Velkor 6G SDI EXTENDER RX\r\n>>"
#define VALIDATE_RX2_PRODUCT_ID_STRING "Velkor 6G SDI EXT SORVANTIS-B RX\r\n>>"

#define FIRMWARE_FILE_HEADER_FOR_WEB "VelKor\r\n604218\r\n"
#define FIRMWARE_CHUNCK_SIZE_FOR_WEB 928
#define FIRMWARE_FILE_NAME_FOR_WEB "FwToUpload.bin"
#define BASE64_BUFFER_SIZE 614400

// --- The run's state (TessarilFwUpgrade_RunState.cpp) ----------------------------------------
//
// One update is one run over these globals. A fresh run has every pointer at
// nullptr, every number at 0, no port open and the port's records at their
// initial contents: resetRunState() puts the run there.
//
// The open-port rule: discovery (detectComPortAndBaudrate, detectBaudrateOnPort)
// that succeeds leaves the port OPEN at gBaudRate, gComPortNumber naming it; the
// update goes on over that open port without reopening it, and the reboot wait
// returns to gBaudRate. Discovery that fails leaves no port open.

// Working copy of the microcontroller image text. Written by allocateRunBuffers;
// consumed by the firmware upload (which frees it once assembled) or by
// createFirmwareFileForWeb.
extern char* gHexFirmware;
// Working copy of the chosen FPGA image text. Written by updateFirmware once the
// unit is identified; consumed by the logic upload, which frees it once
// assembled (releaseRunBuffers frees it when the run ends before that).
extern char* gHexFPGA_Code;
// Serial buffer: every command line is built in it and every read lands in it.
// Written by the exchange only; what it holds is valid until the next exchange.
extern uint8_t* gDataBuffer;
// The flat image area, its length and its checksum. Written by assembleFlatImage
// (the area and length by ValidateFwAndConcatenateData inside it); read through
// the FlatImage that assembleFlatImage hands on.
extern uint8_t* gDataConcatenated;
extern int32_t gDataConcatenatedLenght;
extern uint32_t gDataConcatenatedCheckSum;
// The port and the rate in use. Written by discovery, by the operator's entries
// and by the --port run; read by the driver's messages and by the reboot wait
// (gBaudRate: the rate the unit's console comes back at).
extern int gComPortNumber;
extern int gBaudRate;
// What the run is doing, in words for the line an interruption prints ("sending
// the firmware"). Written by the driver, discovery and the update as they go;
// read by the driver when the operator stops the run.
extern const char* gRunStep;
// Fast acknowledgements (--fast, --port runs only): every wait ends as soon as
// the unit's answer is complete, the specified windows being only the limits.
// Written by the command line before the run; read by the exchange and the
// update. Off in the interactive run, which keeps the specified timing.
extern bool gFastAcknowledgements;
// The firmware version checked after the restart (--port runs): the update
// succeeds only when the unit reports the version uploaded. Written by the
// --port run; read by the update. Off in the interactive run.
extern bool gVerifyFirmwareAfterRestart;
// How many times an upload phase that failed for a retryable cause is tried
// again (--retries, --port runs only), and how many retries the run used.
// Written by the --port run and by the retry itself; 0 in the interactive run,
// which never retries.
extern int gUploadRetries;
extern int gUploadRetriesUsed;
// --skip-current: a unit that already reports the firmware version this tool
// carries is left as it is. Written by the --port run; read by the update.
extern bool gSkipCurrentFirmware;
// The firmware version the unit reported when it was identified ("1.0.9");
// empty until then. Written by identification; read by the update.
extern std::string gUnitFirmwareVersion;

// Why the run failed, kept where the failure is found (beside the message
// printed there) so that the run's result, a log's record and the several-unit
// summary name it without reading the console text.
enum class FailureKind {
    None,
    PortBusy,         // held by another program
    Permission,       // the user may not open the device
    NotASerialPort,   // the device takes no line settings
    Absent,           // no such device
    OwnTerminal,      // the tool's own terminal, never a unit's line
    PortRefused,      // the port refused a setting (rate, time-out, flow control)
    PortLost,         // the adapter was unplugged or the device went away
    Stalled,          // the unit took no data for the write limit
    NoAnswer,         // silence where the unit must answer
    WrongAnswer,      // an answer, but not the one the step needs
    RefusedChecksum,  // the unit judged an image's checksum wrong
    NotReady,         // the unit did not say "Ready" to an upload command
    UnknownUnit,      // a unit this tool carries no image for
    InvalidImage,     // an embedded image that does not assemble
    OutOfMemory,
    Interrupted,    // the operator stopped the run
    NoStartUpText,  // the restart's start-up text was not seen
    OtherVersion,   // after the restart, another firmware version, or none readable
    // Not a failure: the unit already runs the firmware this tool carries and
    // was left as it is (--skip-current); the run ends with status 0.
    AlreadyCurrent,
    Other,
};
struct FailureCause {
    FailureKind kind = FailureKind::None;
    std::string step;    // what the run was doing: gRunStep when it was found
    std::string device;  // the port's device ("/dev/ttyUSB2", "COM7")
    std::string detail;  // what came or was refused: the reply, the rate, ...
    std::string text;    // the failure in one line, as the console said it
};
// The run's failure; kind None while nothing failed. The first one found is
// kept, except that a lost port explains whatever failed after it.
extern FailureCause gFailureCause;
void noteFailureCause(FailureKind kind, const std::string& text, const std::string& detail = "");
// Whether a phase that failed so may be sent again from its upload command: the
// unit judged or missed that one attempt, and its console can still answer. A
// lost or stalled port, an interruption or an identity problem never is.
bool failureKindIsRetryable(FailureKind kind);
// "port-busy": the kind's name in the run's records.
const char* failureKindName(FailureKind kind);
// The kind named so, FailureKind::Other for a name not known.
FailureKind failureKindFromName(const std::string& name);
// The kind in a few words, for a table: "the port is held by another program".
const char* failureKindWords(FailureKind kind);
// The device behind a COM number ("/dev/ttyUSB2", "COM7"); "COM<n>" when the
// machine has none.
std::string portDeviceName(int comNumber);
// A --port run's port in its messages: a device as the operator gave it
// ("/dev/ttyUSB1"), "COM2 (/dev/ttyUSB1)" for a COM number whose device is a
// path, else "COM2". `given` is the port as the command line names it
// ("COM<n>", a device), "" for none.
std::string portNameGiven(int comNumber, const std::string& given);
// The cause of a failed open, as ComPortAPI_LastError() tells it.
FailureKind failureKindOfPortError(tessaril::PortError error);
// The cause as the reporter takes it: the kind by its name ("" for None).
ReportCause reportCauseOf(const FailureCause& cause);
// The reporter's calls with the run's own values: the firmware carried, the
// cause by its kind's name.
void Report_Start(bool fast);
void Report_Result(int exitStatus, const std::string& message, const FailureCause& cause,
                   int retries = -1);

// A new writable copy of catalogue image `index`, followed by 16 zero bytes;
// nullptr when it cannot be allocated. The caller frees it.
char* newImageWorkingCopy(int index);
// Allocates the serial buffer and the 0xFF-filled flat image area; 0 if either
// cannot be had (nothing stays allocated then).
int allocateSharedBuffers();
// The serial buffer alone, for a run that only looks for its unit; 0 if it
// cannot be had.
int allocateReplyBuffer();
void releaseSharedBuffers();
// What a run needs before it starts: the working copy of the microcontroller
// image and the shared buffers; 0 if any cannot be had (nothing stays then).
int allocateRunBuffers();
// Frees the serial buffer, the flat image area and both working copies.
void releaseRunBuffers();
// Back to a fresh run: port closed, settings records initial, buffers freed,
// numbers at 0. Every run starts with it; so does every in-process test.
void resetRunState();

// --- Image texts and the flat image (TessarilFwUpgrade_Assembly.cpp) ------------------------

// A flat image as the unit receives it: its bytes, how many are sent, and their
// checksum. It points into the flat image area: valid until the next assembly.
struct FlatImage {
    const uint8_t* data = nullptr;
    int32_t length = 0;
    uint32_t checkSum = 0;
};

// Replaces every LF and CR of `str` by `ch`; returns 1.
uint8_t StrRemoveNL(char* str, char ch);
// Assembles an image text into the flat image area and sets its length;
// consumes (splits) the text.
int ValidateFwAndConcatenateData(char* gHexData);
// 0 minus the sum of the first `length` bytes of `data`, modulo 2^32.
uint32_t flatImageCheckSum(const uint8_t* data, int32_t length);
// The one road from image text to flat image: assembles `imageText` (consumed),
// computes the checksum into gDataConcatenatedCheckSum and describes the result
// in `image`. 0 when the text does not assemble (the assembly's message printed).
int assembleFlatImage(char* imageText, FlatImage& image);

// --- The console exchange with the unit (TessarilFwUpgrade_Exchange.cpp) ----------------------

int sendCommand(const char* commandToSend, int isEchoON, int validateResponse,
                const char* expectedResponse);
int sendData(const uint8_t* dataToSend, int dataToSendLength, int validateResponse,
             const char* expectedResponse);
// One read of the unit's output under the time-outs in force, into the serial
// buffer, with a NUL after the bytes: the text as a string, and its byte count
// in `nBytesRead` (0 after a failed read).
const char* readDeviceReply(uint32_t& nBytesRead);
// The unit's answer to a command sent with no expected reply (the version
// query): one read under the time-out in force or, with fast acknowledgements,
// reads until the text ends in ">>" and the line falls quiet, within that
// time-out.
std::string readAnswer();
// With fast acknowledgements: reads, within `windowMs`, until the text received
// (appended to `received`) satisfies `complete` and the line falls quiet. True
// when it did; false when the window ran out, the port failed or the operator
// stopped.
bool readUntilComplete(std::string& received, uint32_t windowMs,
                       bool (*complete)(const std::string& received, const char* expected),
                       const char* expected);
// The reply the last sendCommand or sendData collected, as text.
const std::string& lastDeviceResponse();
// A line naming the port and the cause when the port was lost or stalled.
void reportPortFailure();

// --- Finding the unit (TessarilFwUpgrade_Discovery.cpp) -------------------------------------

// The rates discovery tries: kDiscoveryBaudRates (protocol/DiscoveryRates.h).

int detectComPortAndBaudrate();
// Probes the six rates on one port, as discovery does for each port it tries.
int detectBaudrateOnPort(int comNumber);
// The probe of discovery on the open port at the rate in force, sent up to
// twice: 1 when the unit's console answers it.
int probeUnitConsole();

// --- Identifying the unit (TessarilFwUpgrade_Identify.cpp) ----------------------------------

// What identification returns when the unit is none the tool carries an image for.
#define IMAGE_INDEX_NONE (-1)

// Asks the unit for its versions and identity; the catalogue index of the FPGA
// image it needs, or IMAGE_INDEX_NONE (its message printed).
int identifyUnitImage();
// After the restart: asks the unit for its versions again and compares its
// firmware version with the one uploaded; 1 when they are the same, else 0
// (its message printed).
int verifyUploadedFirmware();

// --- The update (TessarilFwUpgrade_Update.cpp) ----------------------------------------------

// What updateFirmware returns.
#define UPDATE_FAILED 0
#define UPDATE_SUCCEEDED 1      // both images taken, and the unit's start-up text seen
#define UPDATE_NOT_RESTARTED 2  // both images taken with "SUCCESS"; no start-up text seen
#define UPDATE_NOT_VERIFIED 3   // restarted, but another firmware version reported, or none
#define UPDATE_SKIPPED 4        // --skip-current: the unit already runs this firmware; nothing sent

int updateFirmware();
// What updateFirmware would do, told and not done: identifies the unit and
// assembles both images it would send, reporting each with its length and
// checksum; sends nothing past identification. 1 when both images are known.
int describeUpdate();
// The port setters as the update uses them: a refused setting prints a line that
// names it, and the step fails.
bool applyReadTimeout(int timeoutInMs);
bool applyBaudRate(int baudRate);
// "COM4 does not accept the baud rate 300.": the one text of a refused rate.
std::string baudRateRefusedText(int comNumber, int baudRate);

// --- The console driver (TessarilFwUpgrade_Driver.cpp) --------------------------------------

void dipsplayLastMessageToUserBeforeExit(const char* lastMessage);
// Called by an upload phase that failed (`phase`: "logic", "firmware"): true
// when it is to be sent again from its upload command. That is when retries
// are left, the failure's kind is retryable and a probe shows the unit's
// console answers again; the retry is then told and the failure forgotten.
bool retryUploadPhase(const char* phase);

// --- The web upload package (TessarilFwUpgrade_WebPackage.cpp) ------------------------------

int createFirmwareFileForWeb();

// --- Runs, as the command line starts them --------------------------------------------------
// (TessarilFwUpgrade_Driver.cpp, _Images.cpp, _WebPackage.cpp, _Ports.cpp)

// Exit statuses of the tool.
#define EXIT_STATUS_SUCCESS 0             // updated, start-up text seen (--port: version checked)
#define EXIT_STATUS_UPDATE_FAILED 1       // the update failed at a step it names
#define EXIT_STATUS_USAGE 2               // the command line was wrong
#define EXIT_STATUS_NOT_RESTARTED 3       // both images taken, the unit's start-up not seen
#define EXIT_STATUS_NOT_VERIFIED 4        // restarted, but reports another firmware version or none
#define EXIT_STATUS_SOME_UNITS_FAILED 5   // several units: at least one did not end with 0
#define EXIT_STATUS_RECORDS_UNREADABLE 6  // --yield: a source of records could not be read
#define EXIT_STATUS_INTERRUPTED 130       // stopped by the operator
#define EXIT_STATUS_PORT_FAILED 255  // the port could not be opened or set up, or the rate applied

// The interactive update: discovery, else the operator's port and rate; exit prompt.
int runInteractiveUpdate();
// How a run on a given port goes.
struct PortRunOptions {
    int baudRate = 0;        // 0: probe the six rates
    bool fast = false;       // fast acknowledgements
    bool json = false;       // the run's events as JSON Lines on standard output
    bool probeOnly = false;  // only find the unit and its rate, then end (status 0: found)
    // Find and identify the unit and tell what an update would send, then end
    // (status 0: identified); nothing past identification is sent.
    bool identifyOnly = false;
    long parentProcess = 0;    // a several-unit run's child: stops when this parent ends
    int retries = 0;           // times a phase that failed for a retryable cause is tried again
    bool skipCurrent = false;  // a unit already at this firmware version is left as it is
    // With probeOnly: a silent line is probed again this long after, until a
    // unit answers (0: one probe).
    uint32_t probeEveryMs = 0;
    // The port as the operator named it ("/dev/ttyUSB1", "COM2"), for the
    // run's messages (see portNameGiven); "": "COM<n>".
    std::string portName;
};
// The update on one port, without prompts, its firmware version checked after
// the restart.
int runUpdateOnPort(int comNumber, const PortRunOptions& options);
inline int runUpdateOnPort(int comNumber, int baudRate, bool fast = false) {
    PortRunOptions options;
    options.baudRate = baudRate;
    options.fast = fast;
    return runUpdateOnPort(comNumber, options);
}
// Several units at once and the station: units/Units.h.

// Assembles every embedded image and prints a line for each.
int runImageListing();
// Writes the web upload package in the current directory.
int runWebPackage();
// Lists every port the tool can address, whether it is free and, for a USB
// adapter, who it is; with `json`, one "port" event per port on standard output.
int runPortListing(bool json = false);
// One port as the listing prints it, with its line end; and as its JSON line,
// `t` seconds into the listing.
std::string portListingLine(const tessaril::PortStatus& port);
std::string portListingJsonLine(const tessaril::PortStatus& port, double t);
