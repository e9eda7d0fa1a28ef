// SPDX-License-Identifier: Apache-2.0
#pragma once
// A test on the in-memory machine with the tool's state fresh: initial port
// settings, no port open, no buffers, globals at zero.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ComPortAPI.h"
#include "MemoryPlatform.h"
#include "TessarilFwUpgrade.h"
#include "cli/CommandLine.h"
#include "report/Report.h"
#include "sim/UnitSim.h"

namespace tessaril::test {

// How long `bytes` take on the line at `baud` (10 bits a byte), rounded up to
// the millisecond: the tool opens a reply window no earlier than that.
inline uint64_t lineTimeMs(uint64_t bytes, uint32_t baud) {
    return (bytes * 10U * 1000U + baud - 1U) / baud;
}

// How long all of `writes` take on the line, each at its own rate.
inline uint64_t lineTimeMs(const std::vector<MemoryPlatform::LineEvent>& writes) {
    uint64_t total = 0;
    for (const MemoryPlatform::LineEvent& write : writes) {
        total += lineTimeMs(write.bytes.size(), write.baud);
    }
    return total;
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

    // A simulated unit on COM `comNumber`, kept for the rest of the test.
    sim::UnitSim& addUnit(int comNumber, sim::UnitConfig config = {}) {
        units_.push_back(std::make_unique<sim::UnitSim>(std::move(config)));
        machine.attachUnit(comNumber, *units_.back());
        return *units_.back();
    }
    sim::UnitSim& addUnit(int comNumber, int consoleBaud, sim::Fault fault = sim::Fault::None) {
        sim::UnitConfig config;
        config.consoleBaud = static_cast<uint32_t>(consoleBaud);
        config.fault = fault;
        return addUnit(comNumber, std::move(config));
    }
    sim::UnitSim& addUnit(int comNumber, sim::Fault fault) {
        return addUnit(comNumber, static_cast<int>(sim::UnitConfig{}.consoleBaud), fault);
    }

    // A unit added as by addUnit, and its port open as discovery leaves it, at
    // the unit's console rate.
    template <typename... Shape>
    sim::UnitSim& openUnit(int comNumber, Shape&&... shape) {
        sim::UnitSim& unit = addUnit(comNumber, std::forward<Shape>(shape)...);
        openAsDiscovered(comNumber, static_cast<int>(unit.config().consoleBaud));
        return unit;
    }

    // What the tool wrote to the line, in order; with `prefix`, only the writes
    // that start with it ("%%%": the commands).
    std::vector<MemoryPlatform::LineEvent> writes(const std::string& prefix = "") const {
        std::vector<MemoryPlatform::LineEvent> found;
        for (const MemoryPlatform::LineEvent& event : machine.lineEvents()) {
            if (event.kind == MemoryPlatform::LineEvent::Kind::Write &&
                event.bytes.rfind(prefix, 0) == 0) {
                found.push_back(event);
            }
        }
        return found;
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

    // The program's command line with these arguments after its name.
    static int runArguments(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "TessarilFwUpgrade");
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        return runCommandLine(static_cast<int>(arguments.size()), argv.data());
    }

    // A writable copy of `text`, as the tool's working copies are.
    static char* workingCopy(const std::string& text) {
        auto* copy = static_cast<char*>(std::calloc(text.size() + 16, 1));
        std::memcpy(copy, text.data(), text.size());
        return copy;
    }

  private:
    // Declared before the machine, which points at them: they outlive it.
    std::vector<std::unique_ptr<sim::UnitSim>> units_;

  protected:
    MemoryPlatform machine;
};

}  // namespace tessaril::test
