// SPDX-License-Identifier: Apache-2.0
// Commands to the unit's console, data blocks, and the collection of replies.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "ComPortAPI.h"
#include "TessarilFwUpgrade.h"
#include "platform/Platform.h"
#include "platform/PrintableText.h"
#include "report/Console.h"
#include "report/Report.h"
#include "report/Trace.h"

namespace {

// A command line is built in the serial buffer.
constexpr auto kLineCapacity = static_cast<size_t>(DATA_BUFFER_SIZE);

// The reply accumulator holds this many characters and its NUL.
constexpr uint32_t kLargestReply = DATA_BUFFER_SIZE - 1;

// A well-formed reply takes two reads: the one that brings it and the empty one
// that ends it (three when it straddles two). A reply still going on after
// three reads is a line that talks without pause, never an answer.
constexpr int kLongestReplyInReads = 3;

// A serial byte is 10 bits on the line: start, 8 data, stop.
constexpr uint64_t kBitsPerByte = 10;

constexpr const char* kSendFailedText = "Error occurred when sending data !";
constexpr const char* kMismatchText = "Expected response did  not matched !";

// Why the unit's answer to an image was not "SUCCESS": silence, a word about
// the checksum (it judges the image by it), or anything else.
FailureKind kindOfDataReply(const std::string& reply) {
    if (reply.empty()) {
        return FailureKind::NoAnswer;
    }
    std::string lower = reply;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.find("checksum") != std::string::npos ? FailureKind::RefusedChecksum
                                                       : FailureKind::WrongAnswer;
}

// The text of the last reply collected, for messages that show what came.
std::string gLastResponse;

// The unit's reply: everything read until a whole read brings nothing. Each
// read is taken as a string, so a NUL byte ends that read's contribution. A
// reply that would overflow the accumulator, or that lasts longer than any
// answer can, ends the collection at once and can never match: a unit that
// never stops talking cannot hold the tool.
bool collectDeviceResponse(std::string& responseReceivedCopy) {
    responseReceivedCopy.clear();
    uint32_t totalBytesRead = 0;
    for (int reads = 0; reads < kLongestReplyInReads; ++reads) {
        uint32_t bytesRead = 0;
        const char* text = readDeviceReply(bytesRead);
        if (bytesRead == 0) {
            if (ComPortAPI_LastError() == tessaril::PortError::Lost) {
                reportPortFailure();
                return false;
            }
            return ComPortAPI_LastError() != tessaril::PortError::Interrupted;
        }
        if (bytesRead > kLargestReply - totalBytesRead) {
            return false;
        }
        totalBytesRead += bytesRead;
        responseReceivedCopy.append(text);
    }
    return false;
}

// The quiet gap that ends a fast reply: 20 character times at the rate in force,
// at least 50 ms, so that anything the unit adds right after is still seen.
uint32_t quietGapMs() {
    const uint32_t rate = g_dcb.BaudRate == 0 ? 115200 : g_dcb.BaudRate;
    const auto characters = static_cast<uint32_t>((20U * kBitsPerByte * 1000U + rate - 1) / rate);
    return characters > 50 ? characters : 50;
}

// A reply is complete when it is the text awaited, or ends in the console's
// prompt: anything else after a prompt would be a new exchange.
bool replyComplete(const std::string& received, const char* expected) {
    if (expected != nullptr && received == expected) {
        return true;
    }
    return received.size() >= 2 && received.compare(received.size() - 2, 2, ">>") == 0;
}

// Fast acknowledgements: the reply ends once complete and quiet. The limits are
// the usual reads': a window of the read time-out in force that brings a byte
// opens the next, up to as many windows as a reply may take, so a reply whose
// pieces come with pauses is never given up on sooner than the usual timing would.
bool collectFastResponse(std::string& response, const char* expected) {
    response.clear();
    bool complete = false;
    for (int windows = 0; windows < kLongestReplyInReads && !complete; ++windows) {
        const size_t before = response.size();
        complete =
            readUntilComplete(response, g_cto.ReadTotalTimeoutConstant, replyComplete, expected);
        if (response.size() == before || ComPortAPI_LastError() == tessaril::PortError::Lost ||
            tessaril::stopRequested()) {
            break;  // a silent window ends the reply, as it ends the usual reads
        }
    }
    if (!complete && ComPortAPI_LastError() == tessaril::PortError::Lost) {
        reportPortFailure();
    }
    return complete;
}

// Keeps the transfer's flag with the platform for as long as a block goes out:
// the first Ctrl-C then only warns.
class TransferUnderWay {
  public:
    TransferUnderWay() { tessaril::setTransferUnderWay(true); }
    ~TransferUnderWay() { tessaril::setTransferUnderWay(false); }
    TransferUnderWay(const TransferUnderWay&) = delete;
    TransferUnderWay& operator=(const TransferUnderWay&) = delete;

    // The first Ctrl-C of a transfer only warns: stopping leaves the unit with
    // part of an image. The display starts again after the warning.
    void warnOfInterruption() {
        if (tessaril::interruptionCount() > warned_ && !tessaril::stopRequested()) {
            warned_ = tessaril::interruptionCount();
            console_printf(
                "\r\nStopping now would leave the unit with a partial image: the transfer goes "
                "on. Press Ctrl-C again to stop anyway.\r\n");
            Report_RedrawProgress();
        }
    }

  private:
    int warned_ = 0;
};

// Before a reply window opens, the bytes that ask for the reply must have left:
// the port's driver drained and, since some drivers say so early, their own
// time on the line at the rate in force gone by since the first of them.
// During a transfer (`transfer` given) a Ctrl-C in that wait is answered at once.
bool awaitBytesOnTheLine(uint64_t firstWriteMs, uint64_t byteCount,
                         TransferUnderWay* transfer = nullptr) {
    if (ComPortAPI_DrainOutput() == 0) {
        reportPortFailure();
        return false;
    }
    if (g_dcb.BaudRate == 0) {
        return true;
    }
    const uint64_t lineMs = (byteCount * kBitsPerByte * 1000 + g_dcb.BaudRate - 1) / g_dcb.BaudRate;
    // A sleep ends early at any Ctrl-C: warn, and sleep on for what is left.
    for (uint64_t now = tessaril::platform().nowMs();
         now < firstWriteMs + lineMs && !tessaril::stopRequested();
         now = tessaril::platform().nowMs()) {
        tessaril::platform().sleepMs(static_cast<uint32_t>(firstWriteMs + lineMs - now));
        if (transfer != nullptr) {
            transfer->warnOfInterruption();
        }
    }
    return !tessaril::stopRequested();
}

}  // namespace

void reportPortFailure() {
    std::string text;
    switch (ComPortAPI_LastError()) {
        case tessaril::PortError::Lost:
            text = ComPortAPI_PortName(gComPortNumber) +
                   " was lost: the adapter was unplugged or the device is gone.";
            noteFailureCause(FailureKind::PortLost, text);
            break;
        case tessaril::PortError::Stalled:
            text = ComPortAPI_PortName(gComPortNumber) + ": the unit stopped taking data for " +
                   std::to_string(MAX_WAIT_WRITE / 1000) + " s (check the cable's RTS/CTS lines).";
            noteFailureCause(FailureKind::Stalled, text);
            break;
        default:
            return;  // an interruption is told by the run; other failures by the step
    }
    console_printf("\r\nERROR: %s\r\n", text.c_str());
}

const char* readDeviceReply(uint32_t& nBytesRead) {
    // A failed read reports no bytes: to the caller it is a silent line.
    ComPortAPI_ReadCOM(gDataBuffer, DATA_BUFFER_SIZE - 1, &nBytesRead);
    gDataBuffer[nBytesRead] = 0;
    return reinterpret_cast<const char*>(gDataBuffer);
}

const std::string& lastDeviceResponse() {
    return gLastResponse;
}

bool readUntilComplete(std::string& received, uint32_t windowMs,
                       bool (*complete)(const std::string& received, const char* expected),
                       const char* expected) {
    const ComPortTimeouts restore = g_cto;
    const uint64_t start = tessaril::platform().nowMs();
    const uint32_t gap = quietGapMs();
    bool done = false;
    while (!done) {
        const uint64_t elapsed = tessaril::platform().nowMs() - start;
        if (elapsed >= windowMs) {
            break;
        }
        // The read ends once the line has been quiet for the gap after a byte,
        // or when what is left of the window has run out.
        ComPortAPI_SetReadTimeouts(gap, static_cast<uint32_t>(windowMs - elapsed));
        uint32_t bytesRead = 0;
        const char* text = readDeviceReply(bytesRead);
        if (bytesRead == 0) {
            break;  // the window ran out in silence, or the port failed
        }
        if (received.size() + bytesRead > kLargestReply) {
            break;
        }
        received.append(text, std::strlen(text));
        done = complete(received, expected);
    }
    ComPortAPI_SetReadTimeouts(restore.ReadIntervalTimeout, restore.ReadTotalTimeoutConstant);
    return done;
}

std::string readAnswer() {
    if (gFastAcknowledgements) {
        std::string answer;
        readUntilComplete(answer, g_cto.ReadTotalTimeoutConstant, replyComplete, nullptr);
        return answer;
    }
    uint32_t nBytesRead = 0;
    const char* text = readDeviceReply(nBytesRead);
    return {text, std::strlen(text)};
}

int sendCommand(const char* commandToSend, int isEchoON, int validateResponse,
                const char* expectedResponse) {
    gLastResponse.clear();
    // Every command of the tool already starts with "%"; the unit's console
    // wants two more in front of it, and LF CR after it.
    auto* line = reinterpret_cast<char*>(gDataBuffer);
    const int length = (isEchoON == 1)
                           ? std::snprintf(line, kLineCapacity, "%s\n\r", commandToSend)
                           : std::snprintf(line, kLineCapacity, "%%%%%s\n\r", commandToSend);
    const uint64_t firstWriteMs = tessaril::platform().nowMs();
    uint32_t bytesWritten = 0;
    if (length < 0 || length >= DATA_BUFFER_SIZE ||
        ComPortAPI_WriteCOM(line, length, &bytesWritten) == 0) {
        if (ComPortAPI_LastError() == tessaril::PortError::Interrupted) {
            return 0;  // the operator stopped the run: the run says where it stood
        }
        reportPortFailure();
        console_printf("\r\n%s\r\n", kSendFailedText);
        noteFailureCause(FailureKind::Other, kSendFailedText);
        return 0;
    }
    // Whoever reads the reply, its window opens once the command has left.
    if (!awaitBytesOnTheLine(firstWriteMs, static_cast<uint64_t>(length))) {
        return 0;
    }
    if (expectedResponse == nullptr) {
        return 1;
    }
    const bool complete = gFastAcknowledgements
                              ? collectFastResponse(gLastResponse, expectedResponse)
                              : collectDeviceResponse(gLastResponse);
    if (validateResponse != 1) {
        return 1;
    }
    return complete && gLastResponse == expectedResponse ? 1 : 0;
}

int sendData(const uint8_t* dataToSend, int dataToSendLength, int validateResponse,
             const char* expectedResponse) {
    TransferUnderWay transfer;
    TraceDataPieces traced;
    gLastResponse.clear();
    Report_TransferProgress(0, dataToSendLength);
    int dataSent = 0;
    const uint64_t firstWriteMs = tessaril::platform().nowMs();
    while (dataSent != dataToSendLength) {
        transfer.warnOfInterruption();
        if (tessaril::stopRequested()) {
            return 0;
        }
        uint32_t bytesWritten = 0;
        if (dataToSendLength - dataSent > DATA_PIECE_SIZE) {
            if (ComPortAPI_WriteCOM(dataToSend + dataSent, DATA_PIECE_SIZE, &bytesWritten) == 0) {
                reportPortFailure();
                return 0;
            }
            dataSent += DATA_PIECE_SIZE;
            Report_TransferProgress(dataSent, dataToSendLength);
            continue;
        }
        if (ComPortAPI_WriteCOM(dataToSend + dataSent, dataToSendLength - dataSent,
                                &bytesWritten) == 0) {
            reportPortFailure();
            return 0;
        }
        dataSent = dataToSendLength;
        Report_TransferProgress(dataSent, dataToSendLength);
        if (expectedResponse == nullptr) {
            break;
        }
        const bool sent =
            awaitBytesOnTheLine(firstWriteMs, static_cast<uint64_t>(dataToSendLength), &transfer);
        transfer.warnOfInterruption();
        if (!sent) {
            return 0;
        }
        const bool complete = gFastAcknowledgements
                                  ? collectFastResponse(gLastResponse, expectedResponse)
                                  : collectDeviceResponse(gLastResponse);
        transfer.warnOfInterruption();
        if (validateResponse == 1) {
            if (complete && gLastResponse == expectedResponse) {
                return 1;
            }
            if (tessaril::stopRequested()) {
                return 0;
            }
            // The reply is the unit's: its line ends shown as they came, any
            // other control byte as text.
            console_printf("\r\nExpected : %s  received : %s\r\n", expectedResponse,
                           tessaril::printableLines(gLastResponse).c_str());
            console_printf("\r\nError: %s\r\n", kMismatchText);
            noteFailureCause(kindOfDataReply(gLastResponse), kMismatchText, gLastResponse);
            return 0;
        }
    }
    return 1;
}
