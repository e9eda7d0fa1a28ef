// SPDX-License-Identifier: Apache-2.0
#include "report/Trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "report/Console.h"

namespace {

using tessaril::PortError;

bool gTraceOn = false;
std::FILE* gFile = nullptr;
uint64_t gStartMs = 0;
std::string gPath;
std::string gWriteFailure;  // the system's words for why the file took no more

// The data pieces under way: how deep the guards are nested, the offset of
// the next piece and the checksum of everything before it.
int gDataDepth = 0;
uint64_t gDataOffset = 0;
uint32_t gDataCheckSum = 0;

// The port's records as it last told them: the rate and the read time-out in
// force for every line.
ComPortDcb gDcb{};
ComPortTimeouts gCto{};

uint64_t elapsedMs() {
    return tessaril::platform().nowMs() - gStartMs;
}

// A time of the platform clock, as the trace counts it.
uint64_t traceMs(uint64_t platformMs) {
    return platformMs > gStartMs ? platformMs - gStartMs : 0;
}

const char* portErrorName(PortError error) {
    switch (error) {
        case PortError::None:
            return "None";
        case PortError::Busy:
            return "Busy";
        case PortError::PermissionDenied:
            return "PermissionDenied";
        case PortError::NotSerial:
            return "NotSerial";
        case PortError::Missing:
            return "Missing";
        case PortError::Lost:
            return "Lost";
        case PortError::Stalled:
            return "Stalled";
        case PortError::Interrupted:
            return "Interrupted";
        case PortError::OwnTerminal:
            return "OwnTerminal";
        case PortError::Refused:
            return "Refused";
        case PortError::Other:
            return "Other";
    }
    return "Other";
}

// A refused setting has no cause of its own: the platform names none.
const char* causeName(PortError error) {
    return error == PortError::None ? "Refused" : portErrorName(error);
}

// `bytes` between quotes: printable ASCII as it is, backslash and quote
// escaped, CR LF TAB as \r \n \t, anything else as \xHH.
std::string quoted(const char* bytes, size_t count) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count + 2);
    text.push_back('"');
    for (size_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        switch (byte) {
            case '\\':
                text += "\\\\";
                break;
            case '"':
                text += "\\\"";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                if (byte >= 0x20 && byte < 0x7F) {
                    text.push_back(static_cast<char>(byte));
                } else {
                    text += "\\x";
                    text.push_back(kHex[byte >> 4U]);
                    text.push_back(kHex[byte & 0x0FU]);
                }
        }
    }
    text.push_back('"');
    return text;
}

void padLeft(std::string& line, const std::string& field, size_t width) {
    if (field.size() < width) {
        line.append(width - field.size(), ' ');
    }
    line += field;
}

void padRight(std::string& line, const std::string& field, size_t width) {
    line += field;
    if (field.size() < width) {
        line.append(width - field.size(), ' ');
    }
}

// Ends the trace once its file takes no more: one last try to say so in the
// file, one warning on the console, then silence. The run goes on as if no
// trace had been asked for; its result says the trace is incomplete.
void stopOnWriteFailure(int error) {
    gWriteFailure = error != 0 ? std::strerror(error) : "the write failed";
    static const char kLast[] = "# the trace stops here: its file could not be written\n";
    std::fwrite(kLast, 1, sizeof kLast - 1, gFile);
    std::fclose(gFile);
    gFile = nullptr;
    gTraceOn = false;
    console_printf(
        "\r\nWARNING: the serial trace %s could not be written (%s): it ends here; "
        "the update goes on.\r\n",
        gPath.c_str(), gWriteFailure.c_str());
}

// Writes `text` and flushes it, so that the file is complete up to here
// whatever happens to the run next.
bool writeText(const std::string& text) {
    if (gFile == nullptr) {
        return false;
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), gFile) != text.size() || std::fflush(gFile) != 0) {
        stopOnWriteFailure(errno);
        return false;
    }
    return true;
}

// One line: time since the start, kind, rate in force, content. `atMs` is when
// the event began.
void writeLine(uint64_t atMs, const char* kind, const std::string& content) {
    std::string line;
    line.reserve(content.size() + 32);
    padLeft(line, std::to_string(atMs), 9);
    line.push_back(' ');
    padRight(line, kind, 5);
    line.push_back(' ');
    padLeft(line, std::to_string(gDcb.BaudRate), 6);
    line += "  ";
    line += content;
    line.push_back('\n');
    writeText(line);
}

void writeLine(const char* kind, const std::string& content) {
    writeLine(elapsedMs(), kind, content);
}

std::string resultWord(bool done) {
    return done ? "ok" : "failed";
}

// "8N1": data bits, parity, stop bits as the line settings record holds them.
std::string frameOf(const ComPortDcb& dcb) {
    static const char kParity[] = "NOEMS";
    static const char* const kStopBits[] = {"1", "1.5", "2"};
    std::string frame = std::to_string(dcb.ByteSize);
    frame.push_back(dcb.Parity < 5 ? kParity[dcb.Parity] : '?');
    frame += dcb.StopBits < 3 ? kStopBits[dcb.StopBits] : "?";
    return frame;
}

std::string durationSince(uint64_t startMs) {
    return "ms=" + std::to_string(elapsedMs() - startMs);
}

void writeFailure(const char* operation, PortError cause) {
    writeLine("FAIL", std::string(operation) + " " + causeName(cause));
}

class TraceObserver final : public ComPortObserver {
  public:
    void settingsStored(const ComPortDcb& dcb, const ComPortTimeouts& timeouts) override {
        gDcb = dcb;
        gCto = timeouts;
    }

    void opened(int comNumber, bool testOpen, bool opened, PortError cause) override {
        if (!gTraceOn) {
            return;
        }
        const std::string device =
            tessaril::isComNumber(comNumber) ? tessaril::platform().portDevice(comNumber) : "";
        writeLine("OPEN", "COM" + std::to_string(comNumber) + " " +
                              quoted(device.data(), device.size()) + (testOpen ? " test " : " ") +
                              resultWord(opened));
        if (!opened) {
            writeFailure(testOpen ? "test-open" : "open", cause);
        }
    }

    void settingsApplied(const char* operation, bool applied, PortError cause) override {
        if (!gTraceOn) {
            return;
        }
        writeLine("SET", std::string(operation) + " " + frameOf(gDcb) +
                             " cts=" + (gDcb.fOutxCtsFlow != 0 ? "on" : "off") +
                             " read=" + std::to_string(gCto.ReadIntervalTimeout) + "/" +
                             std::to_string(gCto.ReadTotalTimeoutConstant) +
                             " write=" + std::to_string(gCto.WriteTotalTimeoutConstant) + " " +
                             resultWord(applied));
        if (!applied) {
            writeFailure(operation, cause);
        }
    }

    void purged(bool done) override {
        if (gTraceOn) {
            writeLine("PURGE", resultWord(done));
        }
    }

    void dtrRaised(bool done) override {
        if (gTraceOn) {
            writeLine("DTR", resultWord(done));
        }
    }

    void read(uint64_t startMs, const void* bytes, uint32_t count) override {
        if (!gTraceOn) {
            return;
        }
        const uint64_t atMs = traceMs(startMs);
        writeLine(atMs, "RX",
                  "n=" + std::to_string(count) + " " + durationSince(atMs) +
                      " timeout=" + std::to_string(gCto.ReadTotalTimeoutConstant) + " " +
                      quoted(static_cast<const char*>(bytes), count));
    }

    void written(uint64_t startMs, const void* bytes, uint32_t count, uint32_t written) override {
        if (!gTraceOn) {
            return;
        }
        const uint64_t atMs = traceMs(startMs);
        const std::string taken = written == count ? "" : " written=" + std::to_string(written);
        if (gDataDepth == 0) {
            writeLine(atMs, "TX",
                      "n=" + std::to_string(count) + taken + " " + durationSince(atMs) + " " +
                          quoted(static_cast<const char*>(bytes), count));
            return;
        }
        // The image checksum is 0 minus the sum of the bytes, modulo 2^32:
        // taking each byte off as it goes keeps it for everything sent so far
        // (summed here, so the serial module needs no image code).
        const auto* data = static_cast<const uint8_t*>(bytes);
        for (uint32_t i = 0; i < count; ++i) {
            gDataCheckSum -= data[i];
        }
        writeLine(atMs, "DATA",
                  "offset=" + std::to_string(gDataOffset) + " n=" + std::to_string(count) + taken +
                      " sum=" + std::to_string(gDataCheckSum) + " " + durationSince(atMs));
        gDataOffset += count;
    }

    void drained(uint64_t startMs, bool drained) override {
        if (gTraceOn) {
            const uint64_t atMs = traceMs(startMs);
            writeLine(atMs, "DRAIN", durationSince(atMs) + " " + resultWord(drained));
        }
    }

    void failed(const char* operation, PortError cause) override {
        if (gTraceOn) {
            writeFailure(operation, cause);
        }
    }

    void refusedNotOpen(const char* operation) override {
        if (gTraceOn) {
            writeLine("FAIL", std::string(operation) + " NoPort");
        }
    }

    void closed(int comNumber) override {
        if (gTraceOn) {
            writeLine("CLOSE", "COM" + std::to_string(comNumber));
        }
    }
};

}  // namespace

bool Trace_Open(const std::string& path, std::string* reason, bool* writeRefused) {
    Trace_Close();
    gPath = path;
    const auto refuse = [reason](const std::string& why) {
        if (reason != nullptr) {
            *reason = why;
        }
        return false;
    };
    // The system's words: "cannot be written" alone leaves a full disk and a
    // read-only folder to be guessed.
    const auto cannotWrite = [&refuse, writeRefused](int error) {
        if (writeRefused != nullptr) {
            *writeRefused = true;
        }
        return refuse(std::string("the file cannot be written") +
                      (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
    };
    // Only a regular file, or a new one: opening a FIFO that nobody reads would
    // block before the run starts, and a device or a folder takes no trace.
    const tessaril::FileKind kind = tessaril::platform().fileKind(path);
    if (kind == tessaril::FileKind::Folder) {
        return refuse("a folder, not a regular file");
    }
    if (kind != tessaril::FileKind::Regular && kind != tessaril::FileKind::Missing) {
        return kind == tessaril::FileKind::Unknown ? cannotWrite(0) : refuse("not a regular file");
    }
    errno = 0;
    gFile = tessaril::platform().openForWriting(path);
    if (gFile == nullptr) {
        return cannotWrite(errno);
    }
    gStartMs = tessaril::platform().nowMs();
    // A trace refused here never began: no warning that it "ends here", and
    // nothing left for the run's result to report.
    static const char kHeader[] =
        "# TessarilFwUpgrade serial trace, format 1\n"
        "# ms kind baud content (docs/trace.md)\n";
    errno = 0;
    if (std::fwrite(kHeader, 1, sizeof kHeader - 1, gFile) != sizeof kHeader - 1 ||
        std::fflush(gFile) != 0) {
        const int error = errno;
        std::fclose(gFile);
        gFile = nullptr;
        return cannotWrite(error);
    }
    gTraceOn = true;
    return true;
}

void Trace_Close() {
    if (gFile != nullptr) {
        std::fclose(gFile);
        gFile = nullptr;
    }
    gTraceOn = false;
    gWriteFailure.clear();  // the run's result has told it by now
}

bool Trace_IsOn() {
    return gTraceOn;
}

bool Trace_WriteFailed() {
    return !gWriteFailure.empty();
}

std::string Trace_WriteFailure() {
    return gWriteFailure;
}

void Trace_Note(const std::string& text) {
    if (gTraceOn) {
        writeLine("NOTE", quoted(text.data(), text.size()));
    }
}

void Trace_BeginData() {
    if (gDataDepth++ == 0) {
        gDataOffset = 0;
        gDataCheckSum = 0;
    }
}

void Trace_EndData() {
    if (gDataDepth > 0) {
        --gDataDepth;
    }
}

ComPortObserver& Trace_PortObserver() {
    static TraceObserver observer;
    return observer;
}
