// SPDX-License-Identifier: Apache-2.0
#include "MemoryPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/ReadDeadline.h"
#include "platform/StandardFiles.h"

namespace tessaril::test {

namespace {
// Stands in for a machine in memory so that tests run against simulated units and scripted child
// processes on a virtual clock. Time passes here through advanceTo, which read, write, drainOutput
// and sleepMs call in place of waiting; each step applies the port changes, resizes, unplugs,
// queued bytes and interruptions that have come due. Serial calls go through deviceOf, which
// accepts just the handle of the one port that is open, so openPort must come first, and it resets
// the line settings and time-outs. Child processes run from scripts whose output and end are set
// against the same clock. File calls are counted and mostly passed on to the native platform,
// since the files are real.
const char* const kSerialCalls[] = {
    "openPort", "setupQueues", "applyTimeouts", "applyLineSettings", "purge",
    "raiseDtr", "read",        "write",         "drainOutput",       "closePort"};
}  // namespace

// Keeps a pointer to the unit, not a copy, so the unit must outlive its use here. Attaching to a
// number already taken replaces what was there.
void MemoryPlatform::attachUnit(int comNumber, sim::UnitSim& unit) {
    devices_[comNumber] = Device{Device::Kind::Unit, &unit};
}

// The port opens and takes every write, but a read from it gets no bytes and ends by its time-out.
void MemoryPlatform::attachSilentPort(int comNumber) {
    devices_[comNumber] = Device{Device::Kind::Silent, nullptr};
}

// Listed as Busy, and openPort on it fails with Busy.
void MemoryPlatform::holdPort(int comNumber) {
    devices_[comNumber] = Device{Device::Kind::Held, nullptr};
}

// Listed, but openPort on it fails with PermissionDenied.
void MemoryPlatform::denyPort(int comNumber) {
    devices_[comNumber] = Device{Device::Kind::Denied, nullptr};
}

// The port that appears is a silent one carrying `identity`. The change waits in portChanges_
// until the clock reaches atMs.
void MemoryPlatform::plugAt(uint64_t atMs, int comNumber, const PortIdentity& identity) {
    portChanges_.push_back({atMs, comNumber, true, identity});
    advanceTo(nowMs_);  // one due now is there at once
}

void MemoryPlatform::unplugPortAt(uint64_t atMs, int comNumber) {
    portChanges_.push_back({atMs, comNumber, false, {}});
    advanceTo(nowMs_);
}

// Unlike plugAt, this puts a unit on the port and leaves the identity recorded for that number as
// it is.
void MemoryPlatform::connectUnitAt(uint64_t atMs, int comNumber, sim::UnitSim& unit) {
    portChanges_.push_back({atMs, comNumber, true, {}, &unit});
    advanceTo(nowMs_);
}

namespace {

// A real file, written through the machine's disk room; one process, so the
// lock is the call itself.
class RoomLimitedAppend final : public LockedAppend {
  public:
    // Holds the room by reference, so what one append uses up is gone for the next one too. An
    // empty optional means a disk without limit.
    RoomLimitedAppend(std::string path, std::optional<uint64_t>& room)
        : path_(std::move(path)), room_(room) {}

    bool length(uint64_t& bytes) override {
        std::error_code error;
        bytes = std::filesystem::file_size(path_, error);
        return !error || fail(error.message());
    }
    bool byteAt(uint64_t offset, char& byte) override {
        std::ifstream file(path_, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(file.get(byte)) || fail("the file cannot be read");
    }
    bool write(const std::string& text) override {
        // Writes as much as fits, as a filling disk does. With 10 bytes of room and 25 of text, 10
        // reach the file, the room drops to 0 and the call fails with the part still in the file.
        const size_t fits = room_ ? std::min<uint64_t>(*room_, text.size()) : text.size();
        std::ofstream file(path_, std::ios::binary | std::ios::app);
        file.write(text.data(), static_cast<std::streamsize>(fits));
        // The flush brings a write error out here; left to the destructor it would go unnoticed.
        if (!file.flush()) {
            return fail("the file cannot be written");
        }
        if (room_) {
            *room_ -= fits;
        }
        return fits == text.size() || fail("No space left on device");
    }
    bool cutTo(uint64_t bytes) override {
        std::error_code error;
        std::filesystem::resize_file(path_, bytes, error);
        return !error || fail(error.message());
    }
    bool sync() override { return true; }
    std::string failure() const override { return failure_; }

  private:
    // Returns false so that a caller can note the reason and fail in one expression.
    bool fail(std::string words) {
        failure_ = std::move(words);
        return false;
    }

    std::string path_;
    std::optional<uint64_t>& room_;
    std::string failure_;
};

}  // namespace

// Counts one call per file, not per batch, and before anything is written: a batch of three adds
// three even when it fails.
bool MemoryPlatform::appendDurably(const std::vector<FileAppend>& appends, std::string& failure) {
    for (size_t i = 0; i < appends.size(); ++i) {
        count("appendDurably");
        ++durableAppends_;
    }
    return appendAllOrNone(
        appends,
        [this](const std::string& path, std::string& words) -> std::unique_ptr<LockedAppend> {
            // Opening for append creates a missing file and leaves an existing one's content
            // alone; the temporary stream closes again at once.
            if (!std::ofstream(path,
                               std::ios::binary | std::ios::app)) {  // the tests' files are real
                words = "the file cannot be opened";
                return nullptr;
            }
            return std::make_unique<RoomLimitedAppend>(path, diskRoom_);
        },
        failure);
}

// Looks the name up without inserting it, so a call that was not made answers 0.
int MemoryPlatform::calls(const std::string& name) const {
    const auto found = calls_.find(name);
    return found == calls_.end() ? 0 : found->second;
}

// Sums just the calls named in kSerialCalls, so listings, sleeps and file calls leave it
// unchanged. A test can compare it before and after to show that the line was not touched.
int MemoryPlatform::totalSerialCalls() const {
    int total = 0;
    for (const char* name : kSerialCalls) {
        total += calls(name);
    }
    return total;
}

// A handle is the COM number itself, and 0 means that no port is open. The answer is null for a
// handle that is not the open one, and also when the open port's device has been unplugged since,
// which is how later calls on it come to fail.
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
    if (found == devices_.end() || found->second.kind == Device::Kind::Held ||
        found->second.kind == Device::Kind::Denied || openPort_ != 0) {
        // A missing device is reported first, then a denied one. What remains is Busy: a held
        // port, or any second open while one is still open.
        lastError_ = found == devices_.end()                      ? PortError::Missing
                     : found->second.kind == Device::Kind::Denied ? PortError::PermissionDenied
                                                                  : PortError::Busy;
        return kNoPort;
    }
    openPort_ = comNumber;
    // Settings do not carry over from an earlier open, so the caller has to apply time-outs and
    // line settings again.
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
    // failTimeouts_ lets a test force the refusal. The time-outs applied before stay in force
    // then.
    if (deviceOf(port) == nullptr || failTimeouts_) {
        lastError_ = PortError::Refused;
        return false;
    }
    appliedTimeouts_ = timeouts;
    return true;
}

bool MemoryPlatform::applyLineSettings(PortHandle port, const ComPortDcb& settings) {
    count("applyLineSettings");
    // A zero rate is refused because write divides by the applied rate when it queues bytes.
    // refusedRates_ plays a driver that does not support certain rates. On refusal the earlier
    // settings stay.
    if (deviceOf(port) == nullptr || settings.BaudRate == 0 ||
        refusedRates_.count(settings.BaudRate) != 0) {
        lastError_ = PortError::Refused;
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

// Steps the virtual clock from one event to the next until the buffer is full, the deadline
// passes, the line drops or a stop is requested. A time-out is a success with fewer bytes than
// asked for, possibly none; only a lost or interrupted read, or a bad handle, returns false.
bool MemoryPlatform::read(PortHandle port, void* buffer, uint32_t count, uint32_t* bytesRead) {
    this->count("read");
    *bytesRead = 0;
    Device* device = deviceOf(port);
    if (device == nullptr) {
        lastError_ = PortError::Other;
        return false;
    }
    const ComPortTimeouts timeouts = appliedTimeouts_;
    const uint64_t start = nowMs_;
    uint64_t lastByte = kNoByteYet;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Taken out before the loop, because advanceTo may erase or replace the map entry that
    // `device` points to.
    sim::UnitSim* unit = device->kind == Device::Kind::Unit ? device->unit : nullptr;
    bool lineDropped = false;
    // A stop requested before the call makes the read fail at once, without taking bytes from the
    // unit.
    bool interrupted = stopRequested();
    while (*bytesRead < count && !interrupted) {
        if (unit != nullptr) {
            if (unit->hungUp()) {
                lineDropped = true;
                break;
            }
            // The unit is told the rate in force now, so its bytes are read at the applied rate
            // even when it sends at another.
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
        // Worked out again on each pass, since lastByte moves as bytes arrive.
        const uint64_t deadline = readDeadlineMs(timeouts, count, start, lastByte);
        uint64_t next = unit != nullptr ? unit->nextTransmitTime() : kNoDeadline;
        // With output queued or a Ctrl-C scheduled the clock goes 1 ms at a time. A longer jump
        // could pass the moment when queued bytes reach the unit and cause a reply.
        if (!queue_.empty() || !interruptions_.empty()) {
            next = std::min(next, nowMs_ + 1);  // bytes go out and keys come meanwhile
        }
        // Stops exactly at the unplug, so that the hang-up is seen then and not at a later event.
        if (unplugAtMs_ > nowMs_) {
            next = std::min(next, unplugAtMs_);
        }
        if (next <= nowMs_) {
            next = nowMs_ + 1;  // time must move, or a chatty unit would stall the clock
        }
        // A byte due exactly at the deadline still counts. With both at 50 ms the clock moves to
        // 50 and the loop runs once more to collect it; after that next becomes 51, and the read
        // ends.
        if (next > deadline) {
            if (deadline == kNoDeadline) {
                break;  // nothing will ever come and nothing bounds the wait
            }
            advanceTo(deadline);
            break;
        }
        advanceTo(next);
        interrupted = stopRequested();
    }
    // Checked again because the unit may have hung up during the last step, after the check at the
    // top of the loop.
    lineDropped = lineDropped || (unit != nullptr && unit->hungUp());
    // Logged before the count is cleared below, so the event keeps the bytes that had arrived even
    // when the caller is told of a failure and gets none.
    events_.push_back({LineEvent::Kind::Read, start, appliedDcb_.BaudRate,
                       timeouts.ReadTotalTimeoutConstant,
                       std::string(reinterpret_cast<const char*>(bytes), *bytesRead)});
    if (lineDropped || interrupted) {
        // A dropped line takes precedence over an interruption when both happened in the same
        // read.
        lastError_ = lineDropped ? PortError::Lost : PortError::Interrupted;
        *bytesRead = 0;
        return false;
    }
    return true;
}

// Has two modes. With a queue capacity of 0 the unit gets the bytes at once and no line time
// passes; otherwise they go into a queue that advanceTo drains at the line rate. On failure
// bytesWritten still holds the part that was taken or queued.
bool MemoryPlatform::write(PortHandle port, const void* buffer, uint32_t count,
                           uint32_t* bytesWritten) {
    this->count("write");
    *bytesWritten = 0;
    Device* device = deviceOf(port);
    if (device == nullptr) {
        lastError_ = PortError::Other;
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Logs the whole buffer as the caller offered it, before it is known how much the unit takes.
    events_.push_back({LineEvent::Kind::Write, nowMs_, appliedDcb_.BaudRate,
                       appliedTimeouts_.ReadTotalTimeoutConstant,
                       std::string(reinterpret_cast<const char*>(bytes), count)});
    if (device->kind != Device::Kind::Unit) {
        *bytesWritten = count;  // a silent line takes everything
        return true;
    }
    sim::UnitSim* unit = device->unit;
    // Without a write time-out a stalled line would hold the writer for ever;
    // virtual time gives up after an hour to keep such a test finite.
    const uint64_t stallMs = appliedTimeouts_.WriteTotalTimeoutConstant != 0
                                 ? appliedTimeouts_.WriteTotalTimeoutConstant
                                 : 3600000U;
    if (unit->hungUp()) {
        lastError_ = PortError::Lost;
        return false;
    }
    if (queueCapacity_ == 0) {
        const size_t taken = unit->receive(bytes, count, appliedDcb_.BaudRate, nowMs_);
        *bytesWritten = static_cast<uint32_t>(taken);
        // The bytes just delivered may themselves make the unit hang up, so this is asked again
        // after receive.
        if (unit->hungUp()) {
            lastError_ = PortError::Lost;
            return false;
        }
        if (taken < count) {
            advanceTo(nowMs_ + stallMs);  // no byte more within the write time-out
            lastError_ = PortError::Stalled;
            return false;
        }
        return true;
    }
    // The driver takes the bytes as its queue has room for them; the write
    // returns once the last of them is queued.
    uint64_t lastProgressMs = nowMs_;
    while (*bytesWritten < count) {
        if (unit->hungUp()) {
            lastError_ = PortError::Lost;
            return false;
        }
        const size_t queued = queuedBytes();
        // Compares before subtracting: the sizes are unsigned, and a queue above its capacity
        // would otherwise wrap round to a huge room.
        const size_t room = queued < queueCapacity_ ? queueCapacity_ - queued : 0;
        if (room == 0) {
            // The time-out runs from the last time bytes were queued, not from the start of the
            // write. A long write on a slow line goes on as long as room keeps appearing within
            // stallMs.
            if (nowMs_ - lastProgressMs >= stallMs) {
                lastError_ = PortError::Stalled;
                return false;
            }
            advanceTo(nowMs_ + 1);
            continue;
        }
        const size_t take = std::min<size_t>(room, count - *bytesWritten);
        Queued chunk;
        chunk.bytes.assign(reinterpret_cast<const char*>(bytes) + *bytesWritten, take);
        // Each chunk keeps the rate it was queued at, so a later applyLineSettings does not change
        // bytes already on their way.
        chunk.baud = appliedDcb_.BaudRate;
        // A chunk starts now, or when the one before it has left the line, whichever is later.
        chunk.startUs = std::max(nowMs_ * 1000, queueFreeAtUs_);
        // Ten bits per byte on the line, in microseconds: 100 bytes at 9600 baud take 100 * 10 *
        // 1000000 / 9600 = 104166 us.
        queueFreeAtUs_ = chunk.startUs + uint64_t{take} * 10U * 1000000U / chunk.baud;
        queue_.push_back(std::move(chunk));
        *bytesWritten += static_cast<uint32_t>(take);
        lastProgressMs = nowMs_;
    }
    return true;
}

// Waits until the unit has taken all that is queued. An empty queue succeeds without moving the
// clock; a time-out of 0 fails at once if anything is queued. On failure the rest stays in the
// queue.
bool MemoryPlatform::drainOutput(PortHandle port, uint32_t timeoutMs) {
    count("drainOutput");
    if (deviceOf(port) == nullptr) {
        lastError_ = PortError::Other;
        return false;
    }
    const uint64_t start = nowMs_;
    while (!queue_.empty()) {
        if (nowMs_ - start >= timeoutMs) {
            lastError_ = PortError::Stalled;
            return false;
        }
        advanceTo(nowMs_ + 1);
        // Checked after the step, as advanceTo is what brings a scheduled Ctrl-C in.
        if (stopRequested()) {
            lastError_ = PortError::Interrupted;
            return false;
        }
    }
    return true;
}

// A chunk stays in the queue until its last byte is delivered, so the part already taken is
// subtracted.
size_t MemoryPlatform::queuedBytes() const {
    size_t total = 0;
    for (const Queued& chunk : queue_) {
        total += chunk.bytes.size() - chunk.delivered;
    }
    return total;
}

// Inserts in time order, because advanceTo looks only at the front. Two interruptions at the same
// time are both kept and both noted.
void MemoryPlatform::interruptAt(uint64_t atMs) {
    interruptions_.insert(std::upper_bound(interruptions_.begin(), interruptions_.end(), atMs),
                          atMs);
}

// Null when no port is open, and when the open one has no unit behind it.
sim::UnitSim* MemoryPlatform::openUnit() {
    Device* device = deviceOf(openPort_);
    return device != nullptr && device->kind == Device::Kind::Unit ? device->unit : nullptr;
}

// Moves the clock forward and then applies everything due, port changes first and Ctrl-C and
// terminations last. An earlier time leaves the clock where it is, so calling it with the current
// time just applies what is already due.
void MemoryPlatform::advanceTo(uint64_t ms) {
    nowMs_ = std::max(nowMs_, ms);
    // Plugs and unplugs due by now, earliest first.
    std::stable_sort(portChanges_.begin(), portChanges_.end(),
                     [](const PortChange& a, const PortChange& b) { return a.atMs < b.atMs; });
    while (!portChanges_.empty() && portChanges_.front().atMs <= nowMs_) {
        // A copy, as the erase on the next line destroys the original. The stable sort above keeps
        // changes set for the same millisecond in the order they were scheduled.
        const PortChange change = portChanges_.front();
        portChanges_.erase(portChanges_.begin());
        if (change.unit != nullptr) {
            devices_[change.comNumber] = Device{Device::Kind::Unit, change.unit};
        } else if (change.plugged) {
            devices_[change.comNumber] = Device{Device::Kind::Silent, nullptr};
            identities_[change.comNumber] = change.identity;
        } else {
            devices_.erase(change.comNumber);
            identities_.erase(change.comNumber);
        }
    }
    std::stable_sort(resizes_.begin(), resizes_.end());
    while (!resizes_.empty() && resizes_.front().first <= nowMs_) {
        columns_ = resizes_.front().second;
        // Notes how much console text had been written, so a test can tell which output came
        // before the new width.
        consoleResizes_.push_back({console_.size(), columns_});
        resizes_.erase(resizes_.begin());
    }
    // Zero means no unplug is planned. The condition stays true afterwards, so a unit opened later
    // is hung up too at the next advance.
    if (unplugAtMs_ != 0 && nowMs_ >= unplugAtMs_) {
        if (sim::UnitSim* unit = openUnit()) {
            unit->hangUp();
        }
    }
    deliverQueued();
    while (!interruptions_.empty() && interruptions_.front() <= nowMs_) {
        interruptions_.pop_front();
        noteInterruption();
    }
    while (!terminations_.empty() && terminations_.front() <= nowMs_) {
        terminations_.pop_front();
        noteTermination();
    }
}

// Hands the open unit the bytes whose line time has passed, chunk by chunk from the front. It runs
// on every advance and picks up where `delivered` left off.
void MemoryPlatform::deliverQueued() {
    sim::UnitSim* unit = openUnit();
    const uint64_t nowUs = nowMs_ * 1000;
    while (unit != nullptr && !queue_.empty()) {
        Queued& chunk = queue_.front();
        // Also keeps the unsigned subtraction below from wrapping when the chunk starts in the
        // future.
        if (nowUs <= chunk.startUs) {
            return;
        }
        // Whole bytes since the chunk began: 1 ms at 57600 baud gives 1000 * 57600 / 10 / 1000000
        // = 5, the fraction being dropped. Counting from the chunk's start each time keeps such
        // fractions from adding up to lost bytes.
        const uint64_t onTheLine = (nowUs - chunk.startUs) * chunk.baud / 10U / 1000000U;
        const size_t due = static_cast<size_t>(std::min<uint64_t>(onTheLine, chunk.bytes.size()));
        if (due > chunk.delivered) {
            const size_t wanted = due - chunk.delivered;
            const size_t taken = unit->receive(
                reinterpret_cast<const uint8_t*>(chunk.bytes.data()) + chunk.delivered, wanted,
                chunk.baud, nowMs_);
            chunk.delivered += taken;
            if (taken < wanted) {
                return;  // the unit holds the line: the queue stops draining
            }
        }
        // The next chunk must wait for this one, or bytes would overtake each other.
        if (chunk.delivered < chunk.bytes.size()) {
            return;
        }
        queue_.pop_front();
    }
}

bool MemoryPlatform::closePort(PortHandle port) {
    count("closePort");
    if (deviceOf(port) == nullptr) {
        return false;
    }
    openPort_ = 0;
    queue_.clear();  // closing a port discards what its driver still held
    // Otherwise the first write after reopening would wait for line time booked by the discarded
    // bytes.
    queueFreeAtUs_ = 0;
    return true;
}

// The state comes from the kind of device alone, so a port that is open here is still listed as
// Free.
std::vector<PortStatus> MemoryPlatform::listPorts() {
    ++listings_;
    std::vector<PortStatus> ports;
    for (const auto& [number, device] : devices_) {
        PortStatus status;
        status.number = number;
        status.device = deviceName(number);
        status.state = device.kind == Device::Kind::Held     ? PortStatus::State::Busy
                       : device.kind == Device::Kind::Denied ? PortStatus::State::PermissionDenied
                                                             : PortStatus::State::Free;
        if (const auto identity = identities_.find(number); identity != identities_.end()) {
            status.identity = identity->second;
        }
        ports.push_back(status);
    }
    return ports;
}

// A plain number is answered whether or not such a port is present; a device name is matched only
// against ports present now. 0 means no match.
int MemoryPlatform::portNumberForDevice(const std::string& device) {
    if (const int number = comNumberFromDigits(device); number != 0) {
        return number;
    }
    for (const auto& entry : devices_) {
        if (device == deviceName(entry.first)) {
            return entry.first;
        }
    }
    return 0;
}

// A name set by the test wins; without one, port 7 is "mem:COM7".
std::string MemoryPlatform::deviceName(int comNumber) const {
    const auto named = deviceNames_.find(comNumber);
    return named != deviceNames_.end() ? named->second : "mem:COM" + std::to_string(comNumber);
}

std::string MemoryPlatform::portDevice(int comNumber) {
    return devices_.count(comNumber) != 0 ? deviceName(comNumber) : std::string();
}

void MemoryPlatform::writeConsole(const char* text, size_t length) {
    console_.append(text, length);
}

void MemoryPlatform::writeConsoleError(const char* text, size_t length) {
    // With an error stream failure set, the text is dropped, as on a stream that cannot be
    // written.
    if (errorStreamFailure_.empty()) {
        consoleError_.append(text, length);
    }
}

// False stands for the end of the input, and `line` is then left as it was.
bool MemoryPlatform::readConsoleLine(std::string& line) {
    if (input_.empty()) {
        return false;
    }
    line = input_.front();
    input_.pop_front();
    return true;
}

// Returns at once, so a test does not hang; the count shows that a key was asked for.
void MemoryPlatform::waitForKey() {
    ++keyWaits_;
}

void MemoryPlatform::sleepMs(uint32_t milliseconds) {
    count("sleepMs");
    // Any Ctrl-C ends a sleep early, as on a real machine.
    const uint64_t target = nowMs_ + milliseconds;
    // Compared by count, so an interruption that came before the sleep does not cut it short.
    const int interruptionsBefore = interruptionCount();
    while (nowMs_ < target && interruptionCount() == interruptionsBefore) {
        // Jumps straight to the next scheduled signal. A sleep of 1000 ms begun at 0 with a Ctrl-C
        // at 300 moves to 300 and ends there.
        uint64_t next = interruptions_.empty() ? target : std::min(target, interruptions_.front());
        if (!terminations_.empty()) {
            next = std::min(next, terminations_.front());
        }
        // Goes forward by at least 1 ms, so the loop cannot stand still on an event that is due
        // already.
        advanceTo(std::max(next, nowMs_ + 1));
    }
}

std::FILE* MemoryPlatform::createUniqueFile(const std::string& beside, std::string& path) {
    count("createUniqueFile");
    return nativePlatform().createUniqueFile(beside, path);  // the tests' files are real ones
}

bool MemoryPlatform::replaceFile(const char* from, const char* to) {
    count("replaceFile");
    return std::rename(from, to) == 0;  // the tests' files are real ones
}

// The tests' files are real ones: these pass on to the native platform.
bool MemoryPlatform::writeWholeFile(const std::string& path, const std::string& text) {
    count("writeWholeFile");
    return nativePlatform().writeWholeFile(path, text);
}

std::FILE* MemoryPlatform::openForWriting(const std::string& path) {
    count("openForWriting");
    return nativePlatform().openForWriting(path);
}

std::string MemoryPlatform::readFileStart(const std::string& path, size_t limit) {
    count("readFileStart");
    return nativePlatform().readFileStart(path, limit);
}

std::string MemoryPlatform::readFileAt(const std::string& path, uint64_t offset, size_t limit) {
    count("readFileAt");
    return nativePlatform().readFileAt(path, offset, limit);
}

bool MemoryPlatform::pathExists(const std::string& path) {
    count("pathExists");
    return nativePlatform().pathExists(path);
}

FileKind MemoryPlatform::fileKind(const std::string& path) {
    count("fileKind");
    return nativePlatform().fileKind(path);
}

std::string MemoryPlatform::canonicalPath(const std::string& path) {
    count("canonicalPath");
    return nativePlatform().canonicalPath(path);
}

bool MemoryPlatform::makeFolders(const std::string& path, std::string& failure) {
    count("makeFolders");
    return nativePlatform().makeFolders(path, failure);
}

FolderMade MemoryPlatform::makeFolder(const std::string& path, std::string& failure) {
    count("makeFolder");
    return nativePlatform().makeFolder(path, failure);
}

void MemoryPlatform::pointLinkAt(const std::string& folder, const std::string& link,
                                 const std::string& target) {
    count("pointLinkAt");
    nativePlatform().pointLinkAt(folder, link, target);
}

// Handles are positions in started_, from 1: a failed start takes a place too.
MemoryPlatform::RunningProcess* MemoryPlatform::processOf(ProcessHandle process, const char* call) {
    count(call);
    // The last test catches a start that failed: its place in started_ holds no matching handle.
    // If the first start fails and the second succeeds, 2 is valid and 1 is not.
    if (process < 1 || static_cast<size_t>(process) > started_.size() ||
        started_[static_cast<size_t>(process) - 1].handle != process) {
        ADD_FAILURE() << call << " of a process never started: " << process;
        return nullptr;
    }
    if (started_[static_cast<size_t>(process) - 1].released) {
        ADD_FAILURE() << call << " of a released process: " << process;
        return nullptr;
    }
    // started_ holds what the test inspects and processes_ the running state; both use the same
    // position.
    return &processes_[static_cast<size_t>(process) - 1];
}

void MemoryPlatform::schedule(RunningProcess& process, ScriptedProcess::Chunk chunk) {
    // Goes in after chunks of the same time, so texts due together are read in the order they were
    // scheduled.
    const auto later = std::upper_bound(
        process.pending.begin(), process.pending.end(), chunk.atMs,
        [](uint64_t atMs, const ScriptedProcess::Chunk& next) { return atMs < next.atMs; });
    process.pending.insert(later, std::move(chunk));
}

ProcessHandle MemoryPlatform::startProcess(const std::vector<std::string>& argv,
                                           const std::string& errorPath) {
    count("startProcess");
    StartedProcess record;
    record.argv = argv;
    record.errorPath = errorPath;
    record.startedAtMs = nowMs_;
    // The first script that fits wins, and one with an empty whenArgument fits any command. A
    // script for a particular argument must therefore stand before a general one.
    const auto fits = std::find_if(scripts_.begin(), scripts_.end(), [&](const auto& script) {
        return script.whenArgument.empty() ||
               std::find(argv.begin(), argv.end(), script.whenArgument) != argv.end();
    });
    bool starts = fits != scripts_.end();
    std::optional<ScriptedProcess> scripted;
    // The callback is asked only when no listed script fits.
    if (!starts && scripter_) {
        scripted = scripter_(argv);
        starts = scripted.has_value();
    }
    if (!starts) {
        ADD_FAILURE() << "no scripted process for a start of " << testing::PrintToString(argv);
    }
    ScriptedProcess script;
    if (scripted.has_value()) {
        script = std::move(*scripted);
        starts = !script.failsToStart;
    } else if (starts) {
        script = std::move(*fits);
        // Each script serves one start. It is moved out first, because the erase makes `fits`
        // invalid.
        scripts_.erase(fits);
        starts = !script.failsToStart;
    }
    // Its error file is a real one, created or emptied as a real start does.
    if (starts && !errorPath.empty()) {
        std::FILE* file = std::fopen(errorPath.c_str(), "wb");
        // An error file that cannot be created turns the start into a failed one.
        starts = file != nullptr;
        if (file != nullptr) {
            std::fwrite(script.errorText.data(), 1, script.errorText.size(), file);
            std::fclose(file);
        }
    }
    RunningProcess running;
    if (starts) {
        record.handle = static_cast<ProcessHandle>(started_.size() + 1);
        // Script times count from the start: 200 in a process started at 1000 is due at 1200.
        // kNever is passed through unchanged, since adding to it would make it an ordinary time.
        const auto at = [this](uint64_t ms) {
            return ms == ScriptedProcess::kNever ? ms : nowMs_ + ms;
        };
        running.endsAtMs = at(script.endsAtMs);
        running.status = script.status;
        running.reactions = std::move(script.onInterruptions);
        running.onTermination = std::move(script.onTermination);
        for (ScriptedProcess::Chunk& chunk : script.output) {
            schedule(running, {at(chunk.atMs), std::move(chunk.text)});
        }
    }
    // A failed start is recorded in both lists too, which keeps handles and positions in step.
    started_.push_back(std::move(record));
    processes_.push_back(std::move(running));
    return started_.back().handle;
}

// Appends to `output` and does not clear it. The call that returns false may still have added the
// last text, so the caller must use the output before acting on the end.
bool MemoryPlatform::readProcessOutput(ProcessHandle process, std::string& output) {
    RunningProcess* running = processOf(process, "readProcessOutput");
    if (running == nullptr) {
        return false;
    }
    // Nothing comes after its end: what a child writes, it writes before it ends.
    const uint64_t until = std::min(nowMs_, running->endsAtMs);
    while (!running->pending.empty() && running->pending.front().atMs <= until) {
        output += running->pending.front().text;
        running->pending.pop_front();
    }
    return nowMs_ < running->endsAtMs;
}

// `status` is written only when the answer is true.
bool MemoryPlatform::processEnded(ProcessHandle process, int& status) {
    RunningProcess* running = processOf(process, "processEnded");
    if (running == nullptr || nowMs_ < running->endsAtMs) {
        return false;
    }
    status = running->status;
    return true;
}

void MemoryPlatform::interruptProcess(ProcessHandle process) {
    RunningProcess* running = processOf(process, "interruptProcess");
    if (running == nullptr) {
        return;
    }
    // Recorded before the checks below, so a test also sees interruptions the process ignored or
    // that came after its end.
    started_[static_cast<size_t>(process) - 1].interruptedAtMs.push_back(nowMs_);
    // Reactions are used up in order, one per interruption; once they run out, further ones have
    // no effect.
    if (nowMs_ >= running->endsAtMs || running->interruptions >= running->reactions.size()) {
        return;
    }
    react(*running, std::move(running->reactions[running->interruptions++]));
}

void MemoryPlatform::react(RunningProcess& running, ScriptedProcess::Reaction reaction) const {
    const uint64_t atMs = nowMs_ + reaction.afterMs;
    if (!reaction.output.empty()) {
        schedule(running, {atMs, std::move(reaction.output)});
    }
    // A reaction can bring the end forward but not put it off. At 500, a reaction after 400 would
    // end it at 900; a process already due to end at 800 keeps that end and its own status.
    if (reaction.endsWith.has_value() && atMs < running.endsAtMs) {
        running.endsAtMs = atMs;
        running.status = *reaction.endsWith;
    }
}

void MemoryPlatform::terminateProcess(ProcessHandle process) {
    RunningProcess* running = processOf(process, "terminateProcess");
    if (running == nullptr) {
        return;
    }
    started_[static_cast<size_t>(process) - 1].terminatedAtMs.push_back(nowMs_);
    if (nowMs_ >= running->endsAtMs || !running->onTermination.has_value()) {
        return;
    }
    // Taken out and reset, so only the first termination has an effect; later ones are just
    // recorded.
    ScriptedProcess::Reaction reaction = std::move(*running->onTermination);
    running->onTermination.reset();
    react(*running, std::move(reaction));
}

void MemoryPlatform::killProcess(ProcessHandle process) {
    RunningProcess* running = processOf(process, "killProcess");
    if (running == nullptr) {
        return;
    }
    started_[static_cast<size_t>(process) - 1].killedAtMs = nowMs_;
    // Takes effect at once and needs no scripted reaction. A process that has already ended keeps
    // its own status.
    if (nowMs_ < running->endsAtMs) {
        running->endsAtMs = nowMs_;
        running->status = kKilledStatus;
    }
}

// Does not end the process. From here on any call with this handle fails the test, a second
// release included.
void MemoryPlatform::releaseProcess(ProcessHandle process) {
    if (processOf(process, "releaseProcess") != nullptr) {
        started_[static_cast<size_t>(process) - 1].released = true;
    }
}

// Failed starts are left out, as they gave the caller nothing to release. A test can expect 0 at
// its end to show that no child was forgotten.
int MemoryPlatform::unreleasedProcesses() const {
    return static_cast<int>(std::count_if(started_.begin(), started_.end(), [](const auto& child) {
        return child.handle != kNoProcess && !child.released;
    }));
}

}  // namespace tessaril::test
