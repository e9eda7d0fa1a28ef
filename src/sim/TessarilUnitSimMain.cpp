// TessarilUnitSim: one simulated extender unit behind a pseudo-terminal, in
// real time, for running the update tool end to end without hardware.
//
// The first line on standard output is "PTY <slave path>"; the tool is then
// pointed at that device. Log lines go to standard error.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TessarilFwUpgrade.h"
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

volatile sig_atomic_t gStopRequested = 0;

void requestStop(int) {
    gStopRequested = 1;
}

struct Options {
    UnitConfig unit;
    std::string linkPath;
    std::string outDir;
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
                 "  --identity TEXT           identity reply instead; \\r \\n \\t \\\\ are read\n"
                 "  --device N                FPGA device code in the version reply (4)\n"
                 "  --fw-version TEXT         firmware version (1.0.9)\n"
                 "  --model TEXT              model (A7)\n"
                 "  --fpga-version TEXT       FPGA version (1.2)\n"
                 "  --baud N                  console rate: 115200 9600 57600 4800 2400 1200\n"
                 "  --reply-delay-ms N        from a command to its reply (20)\n"
                 "  --reboot-silence-ms N     from the last SUCCESS to the start-up text (144000)\n"
                 "  --late-reply-ms N         reply time under the late-reply fault (12000)\n"
                 "  --piece-pause-ms N        pause between pieces under piecewise-reply (300)\n"
                 "  --fault NAME              one of:");
    for (const FaultName& entry : kFaultNames) {
        std::fprintf(to, " %s", entry.name);
    }
    std::fprintf(to,
                 "\n"
                 "  --out-dir DIR             write fpga.bin, firmware.bin, commands.log there\n"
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
// carry the line ends a real one has.
std::string unescape(const std::string& text) {
    std::string out;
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
            default:
                out += next;
                break;
        }
    }
    return out;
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
            unit.identityOverride = unescape(value);
        } else if (option == "--device") {
            ok = parseInt(value, unit.deviceCode);
        } else if (option == "--fw-version") {
            unit.firmwareVersion = value;
        } else if (option == "--model") {
            unit.model = value;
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

// Tells of what the unit took since the last call: commands and finished uploads.
class Reporter {
  public:
    Reporter(const UnitSim& unit, std::string outDir) : unit_(unit), outDir_(std::move(outDir)) {}

    void report() {
        const auto& commands = unit_.commands();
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
            if (!outDir_.empty()) {
                const std::string path =
                    outDir_ + (upload.firmware ? "/firmware.bin" : "/fpga.bin");
                if (!writeWholeFile(path, image)) {
                    std::fprintf(stderr, "sim: cannot write %s: %s\n", path.c_str(),
                                 std::strerror(errno));
                }
            }
        }
    }

  private:
    const UnitSim& unit_;
    std::string outDir_;
    size_t commandsSeen_ = 0;
    size_t uploadsSeen_ = 0;
};

// Serves the unit until a stop is asked for or the unit hangs up.
int serve(PtyLine& line, UnitSim& unit, Reporter& reporter) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> incoming(kChunkBytes);
    std::vector<uint8_t> outgoing(kChunkBytes);
    size_t pendingFrom = 0;
    size_t pendingTo = 0;  // outgoing[pendingFrom, pendingTo) waits for room on the line
    while (gStopRequested == 0) {
        const uint64_t now = elapsedMs(start);
        const uint64_t next = unit.nextTransmitTime();
        const bool backlog = pendingFrom < pendingTo;
        int waitMs = kTickMs;
        if (!backlog) {
            waitMs = next <= now ? 0 : static_cast<int>(std::min<uint64_t>(next - now, kTickMs));
        }
        line.wait(waitMs, backlog);

        while (true) {
            const ssize_t got = line.read(incoming.data(), incoming.size());
            if (got <= 0) {
                break;
            }
            unit.receive(incoming.data(), static_cast<size_t>(got), line.lineBaud(),
                         elapsedMs(start));
        }
        reporter.report();
        if (unit.hungUp()) {
            std::fprintf(stderr, "sim: the unit hangs up\n");
            line.close();
            return 0;
        }

        if (pendingFrom == pendingTo) {
            pendingFrom = 0;
            pendingTo =
                unit.transmit(elapsedMs(start), line.lineBaud(), outgoing.data(), outgoing.size());
        }
        if (pendingFrom < pendingTo) {
            const ssize_t put = line.write(outgoing.data() + pendingFrom, pendingTo - pendingFrom);
            if (put < 0) {
                std::fprintf(stderr, "sim: the line broke: %s\n", std::strerror(errno));
                return 1;
            }
            pendingFrom += static_cast<size_t>(put);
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
    const int status = serve(line, unit, reporter);
    line.close();
    if (!options.linkPath.empty()) {
        removeLink(options.linkPath);
    }
    return status;
}
