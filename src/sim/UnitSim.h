// SPDX-License-Identifier: Apache-2.0
#pragma once
// A simulated extender unit: the console the update tool talks to, as one
// state machine over a serial line. Time is given by the caller in
// milliseconds, so the same unit runs on a virtual clock in tests and on the
// real clock behind a pseudo-terminal.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tessaril::sim {

enum class Role { Transmitter, Receiver };

// One misbehaviour at a time, switched on by configuration.
enum class Fault {
    None,
    NoReply,              // never answers anything
    ExtraCrLf,            // every reply ends in one more CR LF
    PiecewiseReply,       // replies come in pieces, pauses shorter than the time-outs
    LateReply,            // replies come only after lateReplyMs
    WrongChecksumJudged,  // judges every upload's checksum wrong
    HangUpMidTransfer,    // the line drops halfway through the first upload
    StallMidTransfer,     // halfway through the first upload it stops taking data (CTS low)
    BootNoise,            // boot noise (at another rate, then a stray "[") before the start-up text
    HangUpInReboot,       // the line drops while the unit restarts (adapter unplugged)
    Flood,                // after the first command, bytes without end
    NulInReply,           // NUL bytes inside every reply
    NoStartupText,        // comes back from the reboot without a word
    MalformedStartupText,  // start-up text ends in a single ">"
};

struct UnitConfig {
    Role role = Role::Transmitter;
    int revision = 1;              // 1 or 2: which identity string the unit gives
    std::string identityOverride;  // when set, the identity reply instead (matches none)
    int deviceCode = 4;            // FPGA device code in the version reply
    std::string firmwareVersion = "1.0.9";
    // What the uploaded firmware reports once it runs: after the restart that
    // an accepted firmware upload brings.
    std::string firmwareVersionAfterUpdate = "1.0.10";
    std::string model = "A7";
    std::string fpgaVersion = "1.2";
    uint32_t consoleBaud = 115200;      // one of 115200, 9600, 57600, 4800, 2400, 1200
    uint32_t replyDelayMs = 20;         // from a command's last byte to its reply
    uint32_t rebootSilenceMs = 144000;  // from the second SUCCESS to the start-up text
    uint32_t lateReplyMs = 12000;
    uint32_t piecePauseMs = 300;
    uint32_t deafCommands = 0;  // the first commands go unanswered: a console waking up
    Fault fault = Fault::None;
    // When set, a fault in the replies touches only the replies to commands that
    // start with this text ("%fw -l": a logic upload the unit is not ready for).
    std::string faultCommand;
    // When set, the fault strikes only its first this many times, then the
    // unit behaves: wrong-checksum-judged refuses that many uploads; a fault
    // in the replies touches the replies to that many commands (those that
    // start with faultCommand, when it is set). 0: every time.
    uint32_t faultTimes = 0;
};

// A command line the unit took, with the line rate it came at.
struct ReceivedCommand {
    std::string text;  // without the framing: "%fw -v"
    uint32_t baud;
    uint64_t atMs;
};

// A transfer the unit finished taking: which image, and whether its checksum held.
struct UploadResult {
    bool firmware;  // false: the programmable logic
    bool accepted;
    uint64_t atMs;
};

class UnitSim {
  public:
    static constexpr uint32_t kUploadBaud = 115200;

    explicit UnitSim(UnitConfig config);

    // Bytes the tool sent, arriving while the line ran at `lineBaud`. Bytes at
    // another rate than the unit listens at reach it as noise. Returns how many
    // the unit took: fewer than `length` once it has stopped taking data.
    size_t receive(const uint8_t* data, size_t length, uint32_t lineBaud, uint64_t nowMs);

    // Bytes the unit has sent by `nowMs`, at most `capacity`, as they appear on a
    // line running at `lineBaud` (garbled when the rates differ).
    size_t transmit(uint64_t nowMs, uint32_t lineBaud, uint8_t* buffer, size_t capacity);

    // When the unit next has something to send; UINT64_MAX when it has nothing
    // planned. A flooding unit always has something.
    uint64_t nextTransmitTime() const;

    bool hungUp() const { return hungUp_; }
    // The line drops now, as when the adapter is pulled out.
    void hangUp() { hungUp_ = true; }
    // False once the unit holds its line closed to further data (CTS low).
    bool takesData() const { return !stalled_; }
    // From an image's first byte until its last has come.
    bool midImage() const {
        return state_ == State::Receiving && uploadRemaining_ > 0 && !images_[uploadSlot_].empty();
    }
    // True once the unit has restarted from an accepted update: it runs the
    // uploaded firmware.
    bool rebooted() const { return rebooted_; }
    uint32_t listeningBaud() const { return listeningBaud_; }

    const std::vector<uint8_t>& fpgaImage() const { return images_[0]; }
    const std::vector<uint8_t>& firmwareImage() const { return images_[1]; }
    const std::vector<ReceivedCommand>& commands() const { return commands_; }
    const std::vector<UploadResult>& uploads() const { return uploads_; }
    // Every byte the unit took, in order, as it took it.
    const std::vector<uint8_t>& receivedBytes() const { return received_; }
    const UnitConfig& config() const { return config_; }

  private:
    enum class State { Console, Receiving, Rebooting, Dead };

    struct Chunk {
        uint64_t atMs;
        uint32_t baud;
        std::string bytes;
    };

    void advance(uint64_t nowMs);
    void takeByte(uint8_t byte, uint64_t nowMs);
    void handleCommand(const std::string& command, uint64_t nowMs);
    void reply(const std::string& text, uint64_t nowMs);
    bool replyFault(Fault fault) const;
    void schedule(const std::string& bytes, uint64_t atMs, uint32_t baud);
    void finishUpload(uint64_t nowMs);
    std::string identity() const;

    UnitConfig config_;
    State state_ = State::Console;
    uint32_t listeningBaud_;
    std::string line_;
    std::deque<Chunk> outgoing_;
    std::vector<uint8_t> images_[2];
    int uploadSlot_ = 0;  // 0 logic, 1 firmware
    uint32_t uploadChecksum_ = 0;
    uint32_t uploadRemaining_ = 0;
    bool uploadGarbled_ = false;
    bool anyCommand_ = false;
    bool flooding_ = false;
    uint64_t floodSinceMs_ = 0;
    uint64_t floodSent_ = 0;
    bool hungUp_ = false;
    bool stalled_ = false;
    uint64_t rebootEndsMs_ = 0;
    bool rebooted_ = false;
    std::string lastCommand_;
    bool lastCommandFaulted_ = false;  // the fault's command, among its first faultTimes
    uint32_t faultCommandsSeen_ = 0;
    uint32_t checksumsRefused_ = 0;
    std::vector<ReceivedCommand> commands_;
    std::vector<UploadResult> uploads_;
    std::vector<uint8_t> received_;
};

}  // namespace tessaril::sim
