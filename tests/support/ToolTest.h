#pragma once
// A test on the in-memory machine with the tool's state fresh: initial port
// settings, no port open, no buffers, globals at zero.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ComPortAPI.h"
#include "MemoryPlatform.h"
#include "TessarilFwUpgrade.h"

namespace tessaril::test {

inline void resetToolState() {
    if (g_hCOM != kNoPort) {
        ComPortAPI_CloseCOM();
    }
    g_hCOM = kNoPort;
    ComPortAPI_ResetSettings();
    releaseRunBuffers();
    gComPortNumber = 0;
    gBaudRate = 0;
    gDataConcatenatedLenght = 0;
    gDataConcatenatedCheckSum = 0;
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

    // A writable copy of `text`, as the tool's working copies are.
    static char* workingCopy(const std::string& text) {
        auto* copy = static_cast<char*>(std::calloc(text.size() + 16, 1));
        std::memcpy(copy, text.data(), text.size());
        return copy;
    }

    MemoryPlatform machine;
};

}  // namespace tessaril::test
