// SPDX-License-Identifier: Apache-2.0
// TessarilUnitSim: one simulated extender unit behind a pseudo-terminal, in
// real time, for running the update tool end to end without hardware.
//
// The first line on standard output is "PTY <slave path>"; the tool is then
// pointed at that device. Log lines go to standard error.
//
// A pseudo-terminal moves bytes at once; with --line-rate the unit takes and
// gives bytes no faster than a serial line at the rate the tool set (10 bits a
// byte), so the tool's writes block once the pseudo-terminal's buffer is full,
// as they do against a real UART.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/DiscoveryRates.h"
#include "sim/PtyLine.h"
#include "sim/UnitSim.h"

namespace {

using tessaril::sim::Fault;
using tessaril::sim::PtyLine;
using tessaril::sim::Role;
using tessaril::sim::UnitConfig;
using tessaril::sim::UnitSim;

// Short enough that a reply goes out within a few milliseconds of its time.
constexpr int kTickMs = 5;
constexpr size_t kChunkBytes = 65536;
// A serial byte is 10 bits on the line: start, 8 data, stop.
constexpr uint64_t kBitsPerByte = 10;
// Under --line-rate the bytes cross in runs of about this many, each once
// its line time has passed.
constexpr size_t kPaceBytes = 64;
// The line time an idle line keeps as credit by default (see LinePace::idle).
constexpr uint32_t kIdleCreditMs = 250;

volatile sig_atomic_t gStopRequested = 0;

void requestStop(int) {
    gStopRequested = 1;
}

struct Options {
    UnitConfig unit;
    std::string linkPath;
    std::string outDir;
    bool lineRate = false;
    uint32_t idleCreditMs = kIdleCreditMs;
};

struct FaultName {
    const char* name;
    Fault fault;
};

const FaultName kFaultNames[] = {
    {"none", Fault::None},
    {"no-reply", Fault::NoReply},
    {"extra-cr-lf", Fault::ExtraCrLf},
    {"piecewise-reply", Fault::PiecewiseReply},
    {"late-reply", Fault::LateReply},
    {"wrong-checksum-judged", Fault::WrongChecksumJudged},
    {"hang-up-mid-transfer", Fault::HangUpMidTransfer},
    {"stall-mid-transfer", Fault::StallMidTransfer},
    {"boot-noise", Fault::BootNoise},
    {"hang-up-in-reboot", Fault::HangUpInReboot},
    {"flood", Fault::Flood},
    {"nul-in-reply", Fault::NulInReply},
    {"no-startup-text", Fault::NoStartupText},
    {"malformed-startup-text", Fault::MalformedStartupText},
};

void printUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: TessarilUnitSim [options]\n"
                 "  --role tx|rx              transmitter or receiver (tx)\n"
                 "  --revision 1|2            hardware revision, picks the identity (1)\n"
                 "  --identity TEXT           identity reply instead; \\r \\n \\t \\e \\xHH \\\\\n"
                 "                            are read\n"
                 "  --device N                FPGA device code in the version reply (4)\n"
                 "  --fw-version TEXT         firmware version (1.0.9)\n"
                 "  --fw-version-after-update TEXT\n"
                 "                            firmware version reported after an accepted\n"
                 "                            update, once the unit has restarted (1.0.10)\n"
                 "  --model TEXT              model in the version reply (A7); escapes as in\n"
                 "                            --identity, for a unit that sends control bytes\n"
                 "  --fpga-version TEXT       FPGA version (1.2)\n"
                 "  --baud N                  console rate: 115200 9600 57600 4800 2400 1200\n"
                 "  --reply-delay-ms N        from a command to its reply (20)\n"
                 "  --reboot-silence-ms N     from the last SUCCESS to the start-up text (144000)\n"
                 "  --late-reply-ms N         reply time under the late-reply fault (12000)\n"
                 "  --piece-pause-ms N        pause between pieces under piecewise-reply (300)\n"
                 "  --fault-count N           the fault strikes its first N times (0: all)\n"
                 "  --fault NAME              one of:");
    for (const FaultName& entry : kFaultNames) {
        std::fprintf(to, " %s", entry.name);
    }
    std::fprintf(
        to,
        "\n"
        "                            (stall-mid-transfer: halfway through the first image\n"
        "                            the unit stops taking data and the tool's writes block;\n"
        "                            boot-noise: bytes at another rate and a stray \"[\"\n"
        "                            before the start-up text)\n"
        "  --line-rate               take and give bytes no faster than the rate the tool\n"
        "                            set (10 bits a byte): the tool's writes block as on a\n"
        "                            real line\n"
        "  --idle-credit-ms N        under --line-rate, the line time a line idle in the\n"
        "                            middle of an image keeps as credit for the bytes that\n"
        "                            follow (250, as everywhere else); more where bytes the\n"
        "                            tool's side sent wait in a buffer it cannot see (an\n"
        "                            emulated adapter)\n"
        "  --out-dir DIR             write fpga.bin, firmware.bin, commands.log and\n"
        "                            events.log (monotonic ms, event) there\n"
        "  --link PATH               a symbolic link to the device, removed on exit\n");
}

bool parseUnsigned(const char* text, uint32_t& value) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool parseInt(const char* text, int& value) {
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// C escapes in a text given on the command line, so that an identity can
// carry the line ends a real one has, and a hostile unit any byte at all:
// \r \n \t \e (ESC) \xHH \\. False for a \x without two hex digits.
bool unescape(const std::string& text, std::string& out) {
    out.clear();
    const auto hexDigit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        switch (next) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'e':
                out += '\x1b';
                break;
            case 'x': {
                const int high = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    return false;
                }
                out += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                out += next;
                break;
        }
    }
    return true;
}

// False with `error` set for anything this program does not take.
bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    UnitConfig& unit = options.unit;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            error.clear();
            return false;
        }
        if (option == "--line-rate") {
            options.lineRate = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = "missing value or unknown option: " + option;
            return false;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (option == "--role") {
            ok = std::strcmp(value, "tx") == 0 || std::strcmp(value, "rx") == 0;
            unit.role = std::strcmp(value, "rx") == 0 ? Role::Receiver : Role::Transmitter;
        } else if (option == "--revision") {
            ok = parseInt(value, unit.revision) && (unit.revision == 1 || unit.revision == 2);
        } else if (option == "--identity") {
            ok = unescape(value, unit.identityOverride);
        } else if (option == "--device") {
            ok = parseInt(value, unit.deviceCode);
        } else if (option == "--fw-version") {
            unit.firmwareVersion = value;
        } else if (option == "--fw-version-after-update") {
            unit.firmwareVersionAfterUpdate = value;
        } else if (option == "--model") {
            ok = unescape(value, unit.model);
        } else if (option == "--fpga-version") {
            unit.fpgaVersion = value;
        } else if (option == "--baud") {
            // A console at a rate the tool never tries could never be found.
            ok = parseUnsigned(value, unit.consoleBaud) &&
                 std::find(std::begin(kDiscoveryBaudRates), std::end(kDiscoveryBaudRates),
                           static_cast<int>(unit.consoleBaud)) != std::end(kDiscoveryBaudRates);
        } else if (option == "--reply-delay-ms") {
            ok = parseUnsigned(value, unit.replyDelayMs);
        } else if (option == "--reboot-silence-ms") {
            ok = parseUnsigned(value, unit.rebootSilenceMs);
        } else if (option == "--late-reply-ms") {
            ok = parseUnsigned(value, unit.lateReplyMs);
        } else if (option == "--piece-pause-ms") {
            ok = parseUnsigned(value, unit.piecePauseMs);
        } else if (option == "--fault") {
            const auto* found = std::find_if(
                std::begin(kFaultNames), std::end(kFaultNames),
                [value](const FaultName& entry) { return std::strcmp(entry.name, value) == 0; });
            ok = found != std::end(kFaultNames);
            if (ok) {
                unit.fault = found->fault;
            }
        } else if (option == "--fault-count") {
            ok = parseUnsigned(value, unit.faultTimes);
        } else if (option == "--idle-credit-ms") {
            ok = parseUnsigned(value, options.idleCreditMs);
        } else if (option == "--out-dir") {
            options.outDir = value;
        } else if (option == "--link") {
            options.linkPath = value;
        } else {
            error = "unknown option: " + option;
            return false;
        }
        if (!ok) {
            error = "bad value for " + option + ": " + value;
            return false;
        }
    }
    return true;
}

// Removes a symbolic link, and never anything else that has its name.
void removeLink(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        ::unlink(path.c_str());
    }
}

uint64_t elapsedMs(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

// Whole files only: whoever watches the folder never sees half an image.
bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) {
        std::remove(temporary.c_str());
        return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

void appendCommandLog(const std::string& outDir, const tessaril::sim::ReceivedCommand& command) {
    const std::string path = outDir + "/commands.log";
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        std::fprintf(stderr, "sim: cannot append to %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    std::fprintf(file, "%u\t%s\n", command.baud, command.text.c_str());
    std::fclose(file);
}

// The clock the tests read too (CLOCK_MONOTONIC), so that an event of the
// unit can be set against the moment the tool ended.
uint64_t monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Tells of what the unit took since the last call: commands, finished uploads,
// and the moments its state changed (events.log: when a fault struck).
class Reporter {
  public:
    Reporter(const UnitSim& unit, std::string outDir) : unit_(unit), outDir_(std::move(outDir)) {}

    void report() {
        const auto& commands = unit_.commands();
        if (commandsSeen_ == 0 && !commands.empty() && unit_.config().fault == Fault::Flood) {
            event("flooding");  // the unit babbles from its first command on
        }
        for (; commandsSeen_ < commands.size(); ++commandsSeen_) {
            const auto& command = commands[commandsSeen_];
            std::fprintf(stderr, "sim: %8llu ms  %6u baud  %s\n",
                         static_cast<unsigned long long>(command.atMs), command.baud,
                         command.text.c_str());
            if (!outDir_.empty()) {
                appendCommandLog(outDir_, command);
            }
        }
        const auto& uploads = unit_.uploads();
        for (; uploadsSeen_ < uploads.size(); ++uploadsSeen_) {
            const auto& upload = uploads[uploadsSeen_];
            const auto& image = upload.firmware ? unit_.firmwareImage() : unit_.fpgaImage();
            std::fprintf(stderr, "sim: %8llu ms  %s image, %zu bytes: %s\n",
                         static_cast<unsigned long long>(upload.atMs),
                         upload.firmware ? "firmware" : "logic", image.size(),
                         upload.accepted ? "SUCCESS" : "checksum refused");
            event(std::string(upload.firmware ? "firmware" : "logic") +
                  (upload.accepted ? " image taken" : " image refused"));
            if (!outDir_.empty()) {
                const std::string path =
                    outDir_ + (upload.firmware ? "/firmware.bin" : "/fpga.bin");
                if (!writeWholeFile(path, image)) {
                    std::fprintf(stderr, "sim: cannot write %s: %s\n", path.c_str(),
                                 std::strerror(errno));
                }
            }
        }
        if (!stallTold_ && !unit_.takesData()) {
            stallTold_ = true;
            event("stalled after " + std::to_string(unit_.receivedBytes().size()) + " bytes");
        }
        if (!hangUpTold_ && unit_.hungUp()) {
            hangUpTold_ = true;
            event("hung up");
        }
        if (!rebootTold_ && unit_.rebooted()) {
            rebootTold_ = true;
            event("rebooted");
        }
    }

  private:
    void event(const std::string& what) {
        const uint64_t at = monotonicMs();
        std::fprintf(stderr, "sim: event at %llu: %s\n", static_cast<unsigned long long>(at),
                     what.c_str());
        if (outDir_.empty()) {
            return;
        }
        const std::string path = outDir_ + "/events.log";
        std::FILE* file = std::fopen(path.c_str(), "a");
        if (file == nullptr) {
            std::fprintf(stderr, "sim: cannot append to %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return;
        }
        std::fprintf(file, "%llu\t%s\n", static_cast<unsigned long long>(at), what.c_str());
        std::fclose(file);
    }

    const UnitSim& unit_;
    std::string outDir_;
    size_t commandsSeen_ = 0;
    size_t uploadsSeen_ = 0;
    bool stallTold_ = false;
    bool hangUpTold_ = false;
    bool rebootTold_ = false;
};

// How many bytes one direction of a serial line has carried time for. Credit
// grows with the time that passes at the rate in force; each byte spends 10
// bit times. Unlimited when the line is not paced or its rate is unknown.
class LinePace {
  public:
    explicit LinePace(bool paced) : paced_(paced) {}

    void accrue(uint64_t nowMs, uint32_t baud) {
        baud_ = baud;
        credit_ += (nowMs - lastMs_) * baud;  // bit-milliseconds
        lastMs_ = nowMs;
    }

    bool limits() const { return paced_ && baud_ > 0; }

    size_t allowance(size_t wanted) const {
        return limits() ? static_cast<size_t>(std::min<uint64_t>(wanted, credit_ / kByteCost))
                        : wanted;
    }

    void spend(size_t bytes) {
        if (limits()) {
            credit_ -= std::min<uint64_t>(credit_, bytes * kByteCost);
        }
    }

    // Nothing waited to cross: an idle line carries nothing, so the time gone
    // by is no credit for bytes to come, but for a little: a loaded test
    // machine delays the tool's next write now and then, which a hardware line
    // would not see, and the tool counts its reply windows from the bytes' time
    // on the line. Behind an emulated adapter a gap in the middle of an image
    // also stands for bytes the tool's side has handed on that have not come
    // yet: there the caller keeps more (--idle-credit-ms).
    void idle(uint64_t creditMs = kIdleCreditMs) {
        credit_ = std::min<uint64_t>(credit_, uint64_t{baud_} * creditMs);
    }

    // Milliseconds until `bytes` more can cross; 0 when they can now.
    int msUntil(size_t bytes) const {
        if (!limits()) {
            return 0;
        }
        const uint64_t needed = bytes * kByteCost;
        if (credit_ >= needed) {
            return 0;
        }
        return static_cast<int>(
            std::min<uint64_t>((needed - credit_ + baud_ - 1) / baud_, kTickMs));
    }

  private:
    static constexpr uint64_t kByteCost = kBitsPerByte * 1000;

    bool paced_;
    uint32_t baud_ = 0;
    uint64_t credit_ = 0;
    uint64_t lastMs_ = 0;
};

// Waits without listening to the line: a signal ends the wait at once.
void pause(int ms) {
    ::poll(nullptr, 0, ms);
}

// Serves the unit until a stop is asked for or the unit hangs up.
int serve(PtyLine& line, UnitSim& unit, Reporter& reporter, const Options& options) {
    const bool lineRate = options.lineRate;
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> incoming(kChunkBytes);
    std::vector<uint8_t> outgoing(kChunkBytes);
    size_t heldFrom = 0;
    size_t heldTo = 0;  // incoming[heldFrom, heldTo) came off the line; the unit has not taken it
    size_t pendingFrom = 0;
    size_t pendingTo = 0;   // outgoing[pendingFrom, pendingTo) waits for room on the line
    bool lineEmpty = true;  // the last read took all that was waiting
    bool lineFull = false;  // the last write left bytes the line had no room for
    LinePace in(lineRate);
    LinePace out(lineRate);
    // An idle gap in the middle of an image keeps the longer credit; one
    // before an image or between commands keeps only the usual.
    auto inCreditMs = [&unit, &options] {
        return unit.midImage() ? std::max(options.idleCreditMs, kIdleCreditMs) : kIdleCreditMs;
    };
    while (gStopRequested == 0) {
        const uint32_t baud = line.lineBaud();
        in.accrue(elapsedMs(start), baud);
        out.accrue(elapsedMs(start), baud);

        // From the tool. A unit that takes no more leaves the bytes where they
        // are: the line fills and the tool's writes block, as under CTS low.
        while (unit.takesData()) {
            if (heldFrom == heldTo) {
                const size_t wanted = in.allowance(incoming.size());
                if (wanted == 0) {
                    break;
                }
                const ssize_t got = line.read(incoming.data(), wanted);
                const size_t count = got > 0 ? static_cast<size_t>(got) : 0;
                in.spend(count);
                lineEmpty = count < wanted;
                if (lineEmpty) {
                    in.idle(inCreditMs());
                }
                heldFrom = 0;
                heldTo = count;
            }
            heldFrom +=
                unit.receive(incoming.data() + heldFrom, heldTo - heldFrom, baud, elapsedMs(start));
            if (heldFrom < heldTo || lineEmpty) {
                break;
            }
        }
        if (!unit.takesData()) {
            in.idle(inCreditMs());
        }
        reporter.report();
        if (unit.hungUp()) {
            std::fprintf(stderr, "sim: the unit hangs up\n");
            line.close();
            return 0;
        }

        // To the tool.
        if (pendingFrom == pendingTo) {
            pendingFrom = 0;
            pendingTo = unit.transmit(elapsedMs(start), baud, outgoing.data(), outgoing.size());
        }
        lineFull = false;
        if (pendingFrom < pendingTo) {
            const size_t allowed = out.allowance(pendingTo - pendingFrom);
            const ssize_t put =
                allowed == 0 ? 0 : line.write(outgoing.data() + pendingFrom, allowed);
            if (put < 0) {
                std::fprintf(stderr, "sim: the line broke: %s\n", std::strerror(errno));
                return 1;
            }
            out.spend(static_cast<size_t>(put));
            pendingFrom += static_cast<size_t>(put);
            lineFull = static_cast<size_t>(put) < allowed;
        }
        const bool backlog = pendingFrom < pendingTo;
        if (!backlog || lineFull) {
            out.idle();
        }

        // Until there is something to do: bytes from the tool, room on the
        // line, the next reply due, or line time for the next bytes.
        const uint64_t now = elapsedMs(start);
        int waitMs = kTickMs;
        if (!backlog) {
            const uint64_t next = unit.nextTransmitTime();
            waitMs = next <= now ? 0 : static_cast<int>(std::min<uint64_t>(next - now, kTickMs));
        } else if (!lineFull && out.limits()) {
            waitMs = out.msUntil(std::min<size_t>(pendingTo - pendingFrom, kPaceBytes));
        }  // else the line is full: a tick, or sooner when the tool makes room
        const bool listen = unit.takesData() && heldFrom == heldTo && lineEmpty;
        if (unit.takesData() && !lineEmpty && in.limits()) {
            waitMs = std::min(waitMs, in.msUntil(kPaceBytes));
        }
        if (listen) {
            line.wait(waitMs, backlog && (lineFull || !out.limits()));
        } else if (waitMs > 0) {
            // Bytes from the tool would not wake a unit that is not taking them.
            pause(waitMs);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        if (error.empty()) {
            printUsage(stdout);
            return 0;
        }
        std::fprintf(stderr, "TessarilUnitSim: %s\n", error.c_str());
        printUsage(stderr);
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a signal ends the wait at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    PtyLine line;
    if (!line.open(error)) {
        std::fprintf(stderr, "TessarilUnitSim: %s\n", error.c_str());
        return 1;
    }
    if (!options.linkPath.empty()) {
        removeLink(options.linkPath);  // one left by an earlier run
        if (::symlink(line.slavePath().c_str(), options.linkPath.c_str()) != 0) {
            std::fprintf(stderr, "TessarilUnitSim: cannot link %s: %s\n", options.linkPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    // Announced only once the line is ready by every name it has.
    std::printf("PTY %s\n", line.slavePath().c_str());
    std::fflush(stdout);

    UnitSim unit(options.unit);
    Reporter reporter(unit, options.outDir);
    const int status = serve(line, unit, reporter, options);
    line.close();
    if (!options.linkPath.empty()) {
        removeLink(options.linkPath);
    }
    return status;
}
