#pragma once
// A test on the in-memory machine with the tool's state fresh: initial port
// settings, no port open, no buffers, globals at zero.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ComPortAPI.h"
#include "MemoryPlatform.h"
#include "report/Report.h"
#include "TessarilFwUpgrade.h"

namespace tessaril::test {

// How long `bytes` take on the line at `baud` (10 bits a byte), rounded up to
// the millisecond: the tool opens a reply window no earlier than that.
inline uint64_t lineTimeMs(uint64_t bytes, uint32_t baud) {
    return (bytes * 10U * 1000U + baud - 1U) / baud;
}

// The state of a fresh run, as every run starts with it.
inline void resetToolState() {
    resetRunState();
    Report_End();
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installPlatform(&machine);
        resetToolState();
    }
    void TearDown() override {
        resetToolState();
        installPlatform(nullptr);
    }

    // The port as a successful discovery leaves it: open at `baud`, the port
    // globals naming it, the run's buffers allocated; flow control as the
    // update runs with it.
    void openAsDiscovered(int comNumber, int baud) {
        if (gDataBuffer == nullptr) {
            ASSERT_EQ(allocateRunBuffers(), 1);
        }
        ComPortAPI_SetHardwareFlowControl(0);
        ComPortAPI_SetBaudRate(baud);
        ASSERT_EQ(ComPortAPI_OpenCOM(comNumber), 1);
        gComPortNumber = comNumber;
        gBaudRate = baud;
        ComPortAPI_SetHardwareFlowControl(1);
    }

    // A writable copy of `text`, as the tool's working copies are.
    static char* workingCopy(const std::string& text) {
        auto* copy = static_cast<char*>(std::calloc(text.size() + 16, 1));
        std::memcpy(copy, text.data(), text.size());
        return copy;
    }

    MemoryPlatform machine;
};

}  // namespace tessaril::test
