#pragma once
// The update tool: its shared state, the console exchange with the unit, port
// discovery, flat image assembly, the update sequence, the console driver and
// the web upload package.

#include <cstdint>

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

// Shared state of one run.
extern char* gHexFirmware;   // working copy of the microcontroller image text
extern char* gHexFPGA_Code;  // working copy of the chosen FPGA image text
extern uint8_t* gDataBuffer;  // serial buffer: command lines and reads
extern uint8_t* gDataConcatenated;         // flat image area
extern int32_t gDataConcatenatedLenght;    // bytes of the flat image that are sent
extern uint32_t gDataConcatenatedCheckSum;  // checksum of those bytes
extern int gComPortNumber;
extern int gBaudRate;

// --- Image texts and the flat image ---------------------------------------------------------

// Replaces every LF and CR of `str` by `ch`; returns 1.
uint8_t StrRemoveNL(char* str, char ch);
// A new writable copy of catalogue image `index`, followed by 16 zero bytes;
// nullptr when it cannot be allocated. The caller frees it.
char* newImageWorkingCopy(int index);
// Assembles an image text into the flat image; consumes (splits) the text.
int ValidateFwAndConcatenateData(char* gHexData);
// 0 minus the sum of the first `length` bytes of `data`, modulo 2^32.
uint32_t flatImageCheckSum(const uint8_t* data, int32_t length);

// Allocates the serial buffer and the 0xFF-filled flat image area; 0 if either
// cannot be had (nothing stays allocated then).
int allocateSharedBuffers();
void releaseSharedBuffers();
// What a run needs before it starts: the working copy of the microcontroller
// image and the shared buffers; 0 if any cannot be had (nothing stays then).
int allocateRunBuffers();
// Frees the serial buffer, the flat image area and both working copies.
void releaseRunBuffers();

// --- The console exchange with the unit --------------------------------------------------

int sendCommand(const char* commandToSend, int isEchoON, int validateResponse,
                const char* expectedResponse);
int sendData(const uint8_t* dataToSend, int dataToSendLength, int validateResponse,
             const char* expectedResponse);

// --- Finding the unit ----------------------------------------------------------------------

int detectComPortAndBaudrate();
// Probes the six rates on one port, as discovery does for each port it tries.
int detectBaudrateOnPort(int comNumber);

// --- The update ------------------------------------------------------------------------------

int updateFirmware();
void dipsplayLastMessageToUserBeforeExit(const char* lastMessage);

// --- The web upload package ------------------------------------------------------------------

int createFirmwareFileForWeb();

// --- Runs, as the command line starts them ---------------------------------------------------

// Exit statuses of the tool.
#define EXIT_STATUS_SUCCESS 0
#define EXIT_STATUS_UPDATE_FAILED 1
#define EXIT_STATUS_USAGE 2
#define EXIT_STATUS_PORT_FAILED 255

// The interactive update: discovery, else the operator's port and rate; exit prompt.
int runInteractiveUpdate();
// The update on one port, without prompts; `baudRate` 0 probes the six rates.
int runUpdateOnPort(int comNumber, int baudRate);
// Assembles every embedded image and prints a line for each.
int runImageListing();
// Writes the web upload package in the current directory.
int runWebPackage();
// Lists every port the tool can address and whether it is free.
int runPortListing();
