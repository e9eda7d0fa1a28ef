#include "MemoryPlatform.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/ReadDeadline.h"

namespace tessaril::test {

namespace {
const char* const kSerialCalls[] = {"openPort", "setupQueues", "applyTimeouts", "applyLineSettings",
                                    "purge",    "raiseDtr",    "read",          "write",
                                    "closePort"};
}  // namespace

void MemoryPlatform::attachUnit(int comNumber, sim::UnitSim& unit) {
    devices_[comNumber] = Device{Device::Kind::Unit, &unit};
}

void MemoryPlatform::attachSilentPort(int comNumber) {
    devices_[comNumber] = Device{Device::Kind::Silent, nullptr};
}

void MemoryPlatform::holdPort(int comNumber) {
    devices_[comNumber] = Device{Device::Kind::Held, nullptr};
}

int MemoryPlatform::calls(const std::string& name) const {
    const auto found = calls_.find(name);
    return found == calls_.end() ? 0 : found->second;
}

int MemoryPlatform::totalSerialCalls() const {
    int total = 0;
    for (const char* name : kSerialCalls) {
        total += calls(name);
    }
    return total;
}

MemoryPlatform::Device* MemoryPlatform::deviceOf(PortHandle port) {
    if (port != openPort_ || openPort_ == 0) {
        return nullptr;
    }
    const auto found = devices_.find(static_cast<int>(port));
    return found == devices_.end() ? nullptr : &found->second;
}

PortHandle MemoryPlatform::openPort(int comNumber) {
    count("openPort");
    const auto found = devices_.find(comNumber);
    if (found == devices_.end() || found->second.kind == Device::Kind::Held || openPort_ != 0) {
        return kNoPort;
    }
    openPort_ = comNumber;
    appliedDcb_ = ComPortDcb{};
    appliedTimeouts_ = ComPortTimeouts{};
    return comNumber;
}

bool MemoryPlatform::setupQueues(PortHandle port, uint32_t, uint32_t) {
    count("setupQueues");
    return deviceOf(port) != nullptr;
}

bool MemoryPlatform::applyTimeouts(PortHandle port, const ComPortTimeouts& timeouts) {
    count("applyTimeouts");
    if (deviceOf(port) == nullptr || failTimeouts_) {
        return false;
    }
    appliedTimeouts_ = timeouts;
    return true;
}

bool MemoryPlatform::applyLineSettings(PortHandle port, const ComPortDcb& settings) {
    count("applyLineSettings");
    if (deviceOf(port) == nullptr || settings.BaudRate == 0 ||
        refusedRates_.count(settings.BaudRate) != 0) {
        return false;
    }
    appliedDcb_ = settings;
    return true;
}

bool MemoryPlatform::purge(PortHandle port) {
    count("purge");
    return deviceOf(port) != nullptr;
}

bool MemoryPlatform::raiseDtr(PortHandle port) {
    count("raiseDtr");
    return deviceOf(port) != nullptr;
}

bool MemoryPlatform::read(PortHandle port, void* buffer, uint32_t count, uint32_t* bytesRead) {
    this->count("read");
    *bytesRead = 0;
    Device* device = deviceOf(port);
    if (device == nullptr) {
        return false;
    }
    const ComPortTimeouts timeouts = appliedTimeouts_;
    const uint64_t start = nowMs_;
    uint64_t lastByte = kNoByteYet;
    auto* bytes = static_cast<uint8_t*>(buffer);
    sim::UnitSim* unit = device->kind == Device::Kind::Unit ? device->unit : nullptr;
    bool lineDropped = false;
    while (*bytesRead < count) {
        if (unit != nullptr) {
            if (unit->hungUp()) {
                lineDropped = true;
                break;
            }
            const size_t got = unit->transmit(nowMs_, appliedDcb_.BaudRate, bytes + *bytesRead,
                                              count - *bytesRead);
            *bytesRead += static_cast<uint32_t>(got);
            if (got > 0) {
                lastByte = nowMs_;
            }
            if (*bytesRead == count) {
                break;
            }
        }
        const uint64_t deadline = readDeadlineMs(timeouts, count, start, lastByte);
        uint64_t next = unit != nullptr ? unit->nextTransmitTime() : kNoDeadline;
        if (next <= nowMs_) {
            next = nowMs_ + 1;  // time must move, or a chatty unit would stall the clock
        }
        if (next > deadline) {
            if (deadline == kNoDeadline) {
                break;  // nothing will ever come and nothing bounds the wait
            }
            nowMs_ = std::max(nowMs_, deadline);
            break;
        }
        nowMs_ = next;
    }
    events_.push_back({LineEvent::Kind::Read, start, appliedDcb_.BaudRate,
                       timeouts.ReadTotalTimeoutConstant,
                       std::string(reinterpret_cast<const char*>(bytes), *bytesRead)});
    if (lineDropped) {
        *bytesRead = 0;
        return false;
    }
    return true;
}

bool MemoryPlatform::write(PortHandle port, const void* buffer, uint32_t count,
                           uint32_t* bytesWritten) {
    this->count("write");
    *bytesWritten = 0;
    Device* device = deviceOf(port);
    if (device == nullptr) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    events_.push_back({LineEvent::Kind::Write, nowMs_, appliedDcb_.BaudRate,
                       appliedTimeouts_.ReadTotalTimeoutConstant,
                       std::string(reinterpret_cast<const char*>(bytes), count)});
    if (device->kind == Device::Kind::Unit) {
        if (device->unit->hungUp()) {
            return false;
        }
        device->unit->receive(bytes, count, appliedDcb_.BaudRate, nowMs_);
        if (device->unit->hungUp()) {
            return false;
        }
    }
    *bytesWritten = count;
    return true;
}

bool MemoryPlatform::closePort(PortHandle port) {
    count("closePort");
    if (deviceOf(port) == nullptr) {
        return false;
    }
    openPort_ = 0;
    return true;
}

std::vector<PortStatus> MemoryPlatform::listPorts() {
    std::vector<PortStatus> ports;
    for (const auto& [number, device] : devices_) {
        PortStatus status;
        status.number = number;
        status.device = "mem:COM" + std::to_string(number);
        status.state =
            device.kind == Device::Kind::Held ? PortStatus::State::Busy : PortStatus::State::Free;
        ports.push_back(status);
    }
    return ports;
}

int MemoryPlatform::portNumberForDevice(const std::string& device) {
    if (const int number = comNumberFromDigits(device); number != 0) {
        return number;
    }
    for (const auto& entry : devices_) {
        if (device == "mem:COM" + std::to_string(entry.first)) {
            return entry.first;
        }
    }
    return 0;
}

void MemoryPlatform::writeConsole(const char* text, size_t length) {
    console_.append(text, length);
}

bool MemoryPlatform::readConsoleLine(std::string& line) {
    if (input_.empty()) {
        return false;
    }
    line = input_.front();
    input_.pop_front();
    return true;
}

void MemoryPlatform::waitForKey() {
    ++keyWaits_;
}

void MemoryPlatform::sleepMs(uint32_t milliseconds) {
    count("sleepMs");
    nowMs_ += milliseconds;
}

bool MemoryPlatform::replaceFile(const char* from, const char* to) {
    count("replaceFile");
    return std::rename(from, to) == 0;  // the tests' files are real ones
}

}  // namespace tessaril::test
