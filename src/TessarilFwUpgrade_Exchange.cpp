// Commands to the unit's console, data blocks, and the collection of replies.

#include <cstdio>
#include <cstring>
#include <string>

#include "ComPortAPI.h"
#include "Console.h"
#include "TessarilFwUpgrade.h"

namespace {

// A command line is built in the serial buffer.
constexpr auto kLineCapacity = static_cast<size_t>(DATA_BUFFER_SIZE);

// The reply accumulator holds this many characters and its NUL.
constexpr uint32_t kLargestReply = DATA_BUFFER_SIZE - 1;

// The unit's reply: everything read until a whole read brings nothing. Each
// read is taken as a string, so a NUL byte ends that read's contribution. A
// reply that would overflow the accumulator ends the collection at once and
// can never match: a unit that never stops talking cannot hold the tool.
bool collectDeviceResponse(std::string& responseReceivedCopy) {
    responseReceivedCopy.clear();
    uint32_t totalBytesRead = 0;
    while (true) {
        uint32_t bytesRead = 0;
        const char* text = readDeviceReply(bytesRead);
        if (bytesRead == 0) {
            return true;
        }
        if (bytesRead > kLargestReply - totalBytesRead) {
            return false;
        }
        totalBytesRead += bytesRead;
        responseReceivedCopy.append(text);
    }
}

}  // namespace

const char* readDeviceReply(uint32_t& nBytesRead) {
    // A failed read reports no bytes: to the caller it is a silent line.
    ComPortAPI_ReadCOM(gDataBuffer, DATA_BUFFER_SIZE - 1, &nBytesRead);
    gDataBuffer[nBytesRead] = 0;
    return reinterpret_cast<const char*>(gDataBuffer);
}

int sendCommand(const char* commandToSend, int isEchoON, int validateResponse,
                const char* expectedResponse) {
    // Every command of the tool already starts with "%"; the unit's console
    // wants two more in front of it, and LF CR after it.
    auto* line = reinterpret_cast<char*>(gDataBuffer);
    const int length = (isEchoON == 1)
                           ? std::snprintf(line, kLineCapacity, "%s\n\r", commandToSend)
                           : std::snprintf(line, kLineCapacity, "%%%%%s\n\r", commandToSend);
    uint32_t bytesWritten = 0;
    if (length < 0 || length >= DATA_BUFFER_SIZE ||
        ComPortAPI_WriteCOM(line, length, &bytesWritten) == 0) {
        console_print_line("\r\nError occurred when sending data !\r");
        return 0;
    }
    if (expectedResponse == nullptr) {
        return 1;
    }
    std::string response;
    const bool complete = collectDeviceResponse(response);
    if (validateResponse != 1) {
        return 1;
    }
    return complete && response == expectedResponse ? 1 : 0;
}

int sendData(const uint8_t* dataToSend, int dataToSendLength, int validateResponse,
             const char* expectedResponse) {
    console_printf("1%%");
    int dataSent = 0;
    int percentage = 0;
    while (dataSent != dataToSendLength) {
        uint32_t bytesWritten = 0;
        if (dataToSendLength - dataSent > DATA_PIECE_SIZE) {
            if (ComPortAPI_WriteCOM(dataToSend + dataSent, DATA_PIECE_SIZE, &bytesWritten) == 0) {
                return 0;
            }
            dataSent += DATA_PIECE_SIZE;
            console_printf(percentage <= 9 ? "\b\b" : "\b\b\b");
            percentage = static_cast<int>(static_cast<int64_t>(dataSent) * 100 / dataToSendLength);
            console_printf("%d%%", percentage);
            continue;
        }
        if (ComPortAPI_WriteCOM(dataToSend + dataSent, dataToSendLength - dataSent,
                                &bytesWritten) == 0) {
            return 0;
        }
        console_printf("\b\b\b");
        console_printf("100%%");
        dataSent = dataToSendLength;
        if (expectedResponse == nullptr) {
            break;
        }
        std::string response;
        const bool complete = collectDeviceResponse(response);
        if (validateResponse == 1) {
            if (complete && response == expectedResponse) {
                return 1;
            }
            console_printf("\r\nExpected : %s  received : %s\r\n", expectedResponse,
                           response.c_str());
            console_print_line("\r\nError: Expected response did  not matched !\r");
            return 0;
        }
    }
    return 1;
}
