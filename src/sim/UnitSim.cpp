// SPDX-License-Identifier: Apache-2.0
#include "sim/UnitSim.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tessaril::sim {

namespace {

constexpr uint64_t kNothingPlanned = std::numeric_limits<uint64_t>::max();

constexpr const char* kHelpVersionCommand = "%help -c version";
constexpr const char* kHelpVersionReply =
    "version\n\r   version <no parameters> {Get the current firmware version}\r\n>>";
constexpr const char* kUnknownCommandReply = "ERROR: unknown command\r\n>>";
constexpr const char* kBadParametersReply = "ERROR: bad parameters\r\n>>";
constexpr const char* kChecksumReply = "ERROR: checksum\r\n>>";
constexpr const char* kStartupBody =
    "[    0.000] 6G-SDI extender starting\r\n[    1.250] console ready\r\n>";

// A serial line runs 10 bit times per byte (start, 8 data, stop).
constexpr uint64_t kBitsPerByte = 10;

// What a byte turns into when the two ends of the line disagree on the rate.
// The top bit always flips, so a garbled byte is never the one sent, and a
// garbled text can never pass for a true one.
uint8_t garbled(uint8_t byte) {
    return static_cast<uint8_t>(byte ^ 0xA5U);
}

// The n-th byte of a flood: printable, so it looks like a unit that talks.
uint8_t floodByte(uint64_t index) {
    return static_cast<uint8_t>(' ' + index % 95U);
}

// Unsigned decimal that fits `limit`; nothing else, no sign, no blanks.
bool parseDecimal(const std::string& text, uint64_t limit, uint64_t& value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// "C L" of an upload command: the checksum and the byte count.
bool parseUploadArguments(const std::string& text, uint32_t& checksum, uint32_t& length) {
    const size_t space = text.find(' ');
    if (space == std::string::npos) {
        return false;
    }
    uint64_t c = 0;
    uint64_t l = 0;
    // The tool writes the length as a signed 32-bit number: a negative one,
    // or one past that range, is no length.
    if (!parseDecimal(text.substr(0, space), std::numeric_limits<uint32_t>::max(), c) ||
        !parseDecimal(text.substr(space + 1),
                      static_cast<uint64_t>(std::numeric_limits<int32_t>::max()), l)) {
        return false;
    }
    checksum = static_cast<uint32_t>(c);
    length = static_cast<uint32_t>(l);
    return true;
}

}  // namespace

UnitSim::UnitSim(UnitConfig config)
    : config_(std::move(config)), listeningBaud_(config_.consoleBaud) {}

void UnitSim::advance(uint64_t nowMs) {
    if (state_ == State::Rebooting && config_.fault == Fault::HangUpInReboot &&
        nowMs >= rebootEndsMs_ - config_.rebootSilenceMs / 2) {
        hungUp_ = true;
        state_ = State::Dead;
        outgoing_.clear();
        return;
    }
    if (state_ == State::Rebooting && nowMs >= rebootEndsMs_) {
        state_ = State::Console;
        listeningBaud_ = config_.consoleBaud;
        line_.clear();
        rebooted_ = true;
    }
}

size_t UnitSim::receive(const uint8_t* data, size_t length, uint32_t lineBaud, uint64_t nowMs) {
    advance(nowMs);
    size_t i = 0;
    for (; i < length && state_ != State::Dead && !stalled_; ++i) {
        uint8_t byte = data[i];
        received_.push_back(byte);
        if (state_ == State::Rebooting) {
            continue;
        }
        if (lineBaud != listeningBaud_) {
            if (state_ == State::Console) {
                continue;  // noise between commands: no character the console can read
            }
            // Mid-transfer the unit counts every byte it sees, wrong or not.
            byte = garbled(byte);
            uploadGarbled_ = true;
        }
        takeByte(byte, nowMs);
    }
    return i;
}

void UnitSim::takeByte(uint8_t byte, uint64_t nowMs) {
    if (state_ == State::Receiving) {
        std::vector<uint8_t>& image = images_[uploadSlot_];
        image.push_back(byte);
        --uploadRemaining_;
        const uint64_t length = image.size() + uploadRemaining_;
        if (config_.fault == Fault::StallMidTransfer && uploads_.empty() &&
            image.size() * 2 >= length) {
            stalled_ = true;
            return;
        }
        if (config_.fault == Fault::HangUpMidTransfer && uploads_.empty() &&
            image.size() * 2 >= length) {
            hungUp_ = true;
            state_ = State::Dead;
            outgoing_.clear();
            return;
        }
        if (uploadRemaining_ == 0) {
            finishUpload(nowMs);
        }
        return;
    }

    // A command line is "%%", the command, LF, CR; a line ends at any CR, or
    // at an LF that a CR does not follow at once.
    const bool afterLineFeed = !line_.empty() && line_.back() == '\n';
    if (byte == '\r') {
        if (afterLineFeed) {
            line_.pop_back();
            if (line_.compare(0, 3, "%%%") == 0) {
                const std::string command = line_.substr(2);
                line_.clear();
                handleCommand(command, nowMs);
                return;
            }
        }
        if (!line_.empty()) {
            line_.clear();
            reply(kUnknownCommandReply, nowMs);
        }
        return;
    }
    if (afterLineFeed) {
        line_.clear();
        reply(kUnknownCommandReply, nowMs);
    }
    if (byte == '\n' && line_.empty()) {
        return;  // the LF of a CR LF: nothing between the line ends
    }
    line_.push_back(static_cast<char>(byte));
}

void UnitSim::handleCommand(const std::string& command, uint64_t nowMs) {
    commands_.push_back({command, listeningBaud_, nowMs});
    lastCommand_ = command;
    lastCommandFaulted_ = false;
    if (config_.faultCommand.empty() || command.rfind(config_.faultCommand, 0) == 0) {
        ++faultCommandsSeen_;
        lastCommandFaulted_ = config_.faultTimes == 0 || faultCommandsSeen_ <= config_.faultTimes;
    }
    if (config_.fault == Fault::Flood && !anyCommand_) {
        flooding_ = true;
        floodSinceMs_ = nowMs + config_.replyDelayMs;
    }
    anyCommand_ = true;
    if (flooding_) {
        return;  // a babbling unit does nothing else
    }
    if (commands_.size() <= config_.deafCommands) {
        return;
    }

    if (command == kHelpVersionCommand) {
        reply(kHelpVersionReply, nowMs);
        return;
    }
    if (command == "%fw -v") {
        // Only an accepted firmware upload restarts the unit, and only the
        // restart runs the new firmware.
        const std::string& version =
            rebooted_ ? config_.firmwareVersionAfterUpdate : config_.firmwareVersion;
        reply(version + " " + config_.model + " " + config_.fpgaVersion + " " +
                  std::to_string(config_.deviceCode) + "\r\n>>",
              nowMs);
        return;
    }
    if (command == "%fw -p") {
        reply(identity(), nowMs);
        return;
    }
    const bool logic = command.compare(0, 7, "%fw -l ") == 0;
    const bool firmware = command.compare(0, 7, "%fw -h ") == 0;
    if (!logic && !firmware) {
        reply(kUnknownCommandReply, nowMs);
        return;
    }
    uint32_t checksum = 0;
    uint32_t length = 0;
    if (!parseUploadArguments(command.substr(7), checksum, length)) {
        reply(kBadParametersReply, nowMs);
        return;
    }
    // "Ready" goes out at the rate the command came at; the image, and the
    // console after it until the reboot, run at the upload rate.
    reply("Ready", nowMs);
    listeningBaud_ = kUploadBaud;
    uploadSlot_ = logic ? 0 : 1;
    images_[uploadSlot_].clear();
    images_[uploadSlot_].reserve(std::min<size_t>(length, size_t{8} << 20));
    uploadChecksum_ = checksum;
    uploadRemaining_ = length;
    uploadGarbled_ = false;
    if (length == 0) {
        finishUpload(nowMs);
    } else {
        state_ = State::Receiving;
    }
}

void UnitSim::finishUpload(uint64_t nowMs) {
    state_ = State::Console;
    uint32_t sum = 0;
    for (const uint8_t byte : images_[uploadSlot_]) {
        sum += byte;
    }
    const bool judgedWrong = config_.fault == Fault::WrongChecksumJudged &&
                             (config_.faultTimes == 0 || checksumsRefused_ < config_.faultTimes);
    const bool accepted = !judgedWrong && !uploadGarbled_ && 0U - sum == uploadChecksum_;
    if (judgedWrong) {
        ++checksumsRefused_;
    }
    const bool firmware = uploadSlot_ == 1;
    uploads_.push_back({firmware, accepted, nowMs});
    if (!accepted) {
        reply(kChecksumReply, nowMs);
        return;
    }
    reply("SUCCESS", nowMs);
    if (!firmware) {
        return;
    }
    // The new firmware starts: deaf until it is up, then the start-up text at
    // the console rate.
    const uint64_t delay =
        replyFault(Fault::LateReply) ? config_.lateReplyMs : config_.replyDelayMs;
    state_ = State::Rebooting;
    rebootEndsMs_ = nowMs + delay + config_.rebootSilenceMs;
    line_.clear();
    if (config_.fault == Fault::NoStartupText || replyFault(Fault::NoReply)) {
        return;
    }
    std::string startup = kStartupBody;
    if (config_.fault != Fault::MalformedStartupText) {
        startup += ">";
    }
    if (config_.fault == Fault::BootNoise) {
        // A boot loader talks at its own rate before the firmware's console is up.
        const uint32_t loaderBaud = config_.consoleBaud == 57600 ? 9600 : 57600;
        schedule(std::string("\0boot loader v2\r\n", 17), rebootEndsMs_ - 1500, loaderBaud);
        schedule("[ROM ok\r\n", rebootEndsMs_ - 1000, config_.consoleBaud);
    }
    schedule(startup, rebootEndsMs_, config_.consoleBaud);
}

bool UnitSim::replyFault(Fault fault) const {
    if (config_.fault != fault) {
        return false;
    }
    // Before any command, a reply fault that is not tied to one strikes.
    if (commands_.empty()) {
        return config_.faultCommand.empty();
    }
    return lastCommandFaulted_;
}

void UnitSim::reply(const std::string& text, uint64_t nowMs) {
    if (replyFault(Fault::NoReply) || flooding_) {
        return;
    }
    std::string bytes = text;
    if (replyFault(Fault::ExtraCrLf)) {
        bytes += "\r\n";
    }
    if (replyFault(Fault::NulInReply)) {
        bytes.insert(bytes.size() / 2, 1, '\0');
    }
    const uint64_t atMs =
        nowMs + (replyFault(Fault::LateReply) ? config_.lateReplyMs : config_.replyDelayMs);
    if (replyFault(Fault::PiecewiseReply) && bytes.size() >= 3) {
        const size_t piece = bytes.size() / 3;
        schedule(bytes.substr(0, piece), atMs, listeningBaud_);
        schedule(bytes.substr(piece, piece), atMs + config_.piecePauseMs, listeningBaud_);
        schedule(bytes.substr(2 * piece), atMs + 2 * uint64_t{config_.piecePauseMs},
                 listeningBaud_);
        return;
    }
    schedule(bytes, atMs, listeningBaud_);
}

void UnitSim::schedule(const std::string& bytes, uint64_t atMs, uint32_t baud) {
    outgoing_.push_back({atMs, baud, bytes});
}

size_t UnitSim::transmit(uint64_t nowMs, uint32_t lineBaud, uint8_t* buffer, size_t capacity) {
    advance(nowMs);
    size_t count = 0;
    // One line out, in order: a text waits for every text planned before it,
    // even one planned for a later time.
    while (count < capacity && !outgoing_.empty() && outgoing_.front().atMs <= nowMs) {
        Chunk& chunk = outgoing_.front();
        const size_t take = std::min(capacity - count, chunk.bytes.size());
        for (size_t i = 0; i < take; ++i) {
            const auto byte = static_cast<uint8_t>(chunk.bytes[i]);
            buffer[count + i] = lineBaud == chunk.baud ? byte : garbled(byte);
        }
        count += take;
        if (take == chunk.bytes.size()) {
            outgoing_.pop_front();
        } else {
            chunk.bytes.erase(0, take);
        }
    }
    if (flooding_ && outgoing_.empty() && nowMs > floodSinceMs_) {
        const uint64_t due = (nowMs - floodSinceMs_) * listeningBaud_ / kBitsPerByte / 1000;
        const uint64_t owed = due > floodSent_ ? due - floodSent_ : 0;
        const uint64_t take = std::min<uint64_t>(owed, capacity - count);
        for (uint64_t i = 0; i < take; ++i) {
            const uint8_t byte = floodByte(floodSent_ + i);
            buffer[count + i] = lineBaud == listeningBaud_ ? byte : garbled(byte);
        }
        floodSent_ += take;
        count += static_cast<size_t>(take);
    }
    return count;
}

uint64_t UnitSim::nextTransmitTime() const {
    uint64_t next = outgoing_.empty() ? kNothingPlanned : outgoing_.front().atMs;
    if (flooding_ && listeningBaud_ > 0) {
        // The first millisecond at which one more flood byte is due; after a
        // transmit that took all that was due, always later than its `nowMs`.
        const uint64_t bits = (floodSent_ + 1) * kBitsPerByte * 1000;
        const uint64_t floodNext = floodSinceMs_ + (bits + listeningBaud_ - 1) / listeningBaud_;
        next = std::min(next, floodNext);
    }
    return next;
}

std::string UnitSim::identity() const {
    if (!config_.identityOverride.empty()) {
        return config_.identityOverride;
    }
    std::string text =
        config_.revision == 2 ? "Velkor 6G SDI EXT SORVANTIS-B " : "Velkor 6G SDI EXTENDER ";
    text += config_.role == Role::Transmitter ? "TX" : "RX";
    return text + "\r\n>>";
}

}  // namespace tessaril::sim
