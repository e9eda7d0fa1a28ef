// SPDX-License-Identifier: Apache-2.0
// Checks of the Windows platform layer as it runs: built for Windows, run under
// Wine, with the serial port being a pseudo-terminal served by
// tessaril-pty-peer (see PtyPeer.cpp for its requests).
//
// Usage:
//   tessaril-platform-probe names
//       port names and numbers; needs no port
//   tessaril-platform-probe serial N M [--wine]
//       COM N is the peer's line; COM M does not exist. --wine: the system does
//       not keep a serial device to one opener (Wine does not), so the checks
//       of exclusive opening are skipped
//   tessaril-platform-probe listing N=STATE...
//       the port listing is exactly these ports in these states (free, busy,
//       error); a busy or failing port carries the system's words
//   tessaril-platform-probe console
//       reads a line, waits for a key, reads a line, then prints
//       "first:<ok>[<line>]\r\nsecond:<ok>[<line>]\r\n" and nothing else
//   tessaril-platform-probe piped
//       runs "console" with its standard input a Windows pipe (the C runtime's
//       _popen) holding "COM7\r\nXrest\n"; under Wine a Unix pipe cannot be
//       peeked into, a pipe Wine made itself can
//   tessaril-platform-probe key
//       reads a line, waits for a key, prints "returned\r\n"
//   tessaril-platform-probe processes
//       starts children of itself (the child-* modes below): arguments that
//       need quoting, output, the error file, exit status, a large output,
//       interruption, kill, inherited handles
//   tessaril-platform-probe child-echo-args ARG...
//       prints "[ARG]\n" for each argument and what standard input held, writes
//       to standard error, ends with status 7
//   tessaril-platform-probe child-flood BYTES
//       writes BYTES bytes of a known pattern
//   tessaril-platform-probe child-wait
//       watches interruptions, prints "waiting\n", then waits up to 20 s; when
//       one comes, waits 1 s more for others, prints "interrupted N\n" (N
//       the count) and ends with 130; with 0 otherwise
//   tessaril-platform-probe child-handle VALUE
//       prints "inherited\n" when VALUE is a file handle it holds, else "absent\n"
// The checking modes print one line per check and end with "N passed, M failed";
// the exit status is 0 only when nothing failed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ComPortAPI.h"
#include "platform/Platform.h"

// After the serial module's header, whose line constants mirror the system's.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

using tessaril::kNoPort;
using tessaril::Platform;
using tessaril::PortHandle;
using tessaril::PortStatus;
using Clock = std::chrono::steady_clock;

// The largest read the update tool makes.
constexpr uint32_t kReadSize = 1024 * 1000 - 1;

// Tallies the checks of one mode. A failed check is counted and printed but stops nothing, so a
// caller whose later steps depend on it has to return by itself, as openExclusively makes run()
// do.
class Checks {
  public:
    // The detail is printed for a failure alone, but callers build it before the call in both
    // cases. It must therefore be valid to build on success too, which is why describe() accepts a
    // null pointer.
    void expect(bool ok, const std::string& name, const std::string& detail = std::string()) {
        if (ok) {
            ++passed_;
            std::printf("ok   %s\n", name.c_str());
        } else {
            ++failed_;
            std::printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
        }
        // Output into a pipe or file is buffered in blocks. Flushing after each check keeps the
        // finished lines visible if the next one hangs or crashes.
        std::fflush(stdout);
    }

    // Turns the tally into the process exit status. With no checks made it prints "0 passed, 0
    // failed" and returns 0.
    int finish() const {
        std::printf("%d passed, %d failed\n", passed_, failed_);
        return failed_ == 0 ? 0 : 1;
    }

  private:
    int passed_ = 0;
    int failed_ = 0;
};

// The words double as the STATE part of the listing mode's arguments: runListing compares them as
// text, so changing one here changes what its caller has to pass.
const char* stateName(PortStatus::State state) {
    switch (state) {
        case PortStatus::State::Free:
            return "free";
        case PortStatus::State::Busy:
            return "busy";
        case PortStatus::State::PermissionDenied:
            return "permission-denied";
        case PortStatus::State::Missing:
            return "missing";
        case PortStatus::State::Error:
            return "error";
    }
    return "?";
}

// Takes a pointer so that the result of find() can be passed straight in, a port that was not
// found included.
std::string describe(const PortStatus* port) {
    if (port == nullptr) {
        return "not listed";
    }
    return "COM" + std::to_string(port->number) + " " + port->device + " " +
           stateName(port->state) + " (" + port->detail + ")";
}

// Makes line ends visible in a one-line report: a reply of "hi", CR, LF is shown as "hi\r\n" on
// the same line. Quotes and backslashes inside the text are not escaped, so the result is for
// reading and cannot be parsed back.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Runs portNumberForDevice over a fixed table. The expected number 0 stands for a refused name, so
// a name that should be refused and one that should be accepted go through the same comparison.
int runNames() {
    struct Case {
        const char* text;
        int number;
    };
    // The accepted names pin down both ends of the rule: case does not matter, the device prefix
    // is optional, and eight digits (99999999) still pass while nine (123456789) do not.
    static const Case kCases[] = {
        {"5", 5},
        {"COM5", 5},
        {"com5", 5},
        {"Com12", 12},
        {"\\\\.\\COM5", 5},
        {"\\\\.\\com7", 7},
        {"99999999", 99999999},
        {"COM99999999", 99999999},
        {"\\\\.\\COM99999999", 99999999},
        // Refused: no number, zero, signs, spaces, 9 digits, other devices.
        {"", 0},
        {"COM", 0},
        {"\\\\.\\COM", 0},
        {"0", 0},
        {"COM0", 0},
        {"-5", 0},
        {"+5", 0},
        {"COM-5", 0},
        {" 5", 0},
        {"COM 5", 0},
        {"COM5 ", 0},
        {"COM5x", 0},
        {"123456789", 0},
        {"COM123456789", 0},
        {"\\\\.\\COM123456789", 0},
        {"LPT1", 0},
        {"\\\\.\\LPT1", 0},
        {"/dev/ttyS0", 0},
        {"\\\\?\\COM5", 0},
    };
    Platform& platform = tessaril::nativePlatform();
    Checks checks;
    for (const Case& c : kCases) {
        const int got = platform.portNumberForDevice(c.text);
        checks.expect(got == c.number,
                      "port number of " + quoted(c.text) + " is " + std::to_string(c.number),
                      "got " + std::to_string(got));
    }
    return checks.finish();
}

// Takes one port through a fixed sequence of steps that share port_, checks_ and buffer_.
// Time-outs and line settings stay in force from one step to the next, so a step that moves must
// set what it had been getting from the step before it.
class SerialChecks {
  public:
    SerialChecks(int comNumber, int missingNumber, bool sharedDevices)
        : platform_(tessaril::nativePlatform()),
          number_(comNumber),
          missing_(missingNumber),
          sharedDevices_(sharedDevices),
          buffer_(kReadSize) {}

    // The order matters: the first listing expects the port to be free and so comes before the
    // open, the steps in between need it open, and closeAndReopen gives it up.
    int run() {
        listingOfAFreePort();
        // Without an open port the remaining steps would all fail for the same reason, so the run
        // ends here with the failure already counted.
        if (!openExclusively()) {
            return checks_.finish();
        }
        configureAsTheSerialModuleDoes();
        lineSettingsReachTheLine();
        readsGatherEverythingUntilTheTimeOut();
        largeWriteArrivesWhole();
        purgeDropsWhatWaits();
        closeAndReopen();
        return checks_.finish();
    }

  private:
    // Resets the module's global g_dcb first, so nothing left in it by earlier use gets into the
    // result. The rate and flow control are then changed in a copy, and the global keeps its
    // defaults.
    static ComPortDcb lineSettings(uint32_t baudRate, uint32_t ctsFlow) {
        // The serial module's own record (8N1, DTR and RTS enabled, no XON/XOFF).
        ComPortAPI_ResetSettings();
        ComPortDcb dcb = g_dcb;
        dcb.BaudRate = baudRate;
        // Masked to the lowest bit, so 0 and 1 are the values that can be stored, whatever number
        // is passed.
        dcb.fOutxCtsFlow = ctsFlow & 1U;
        return dcb;
    }

    // Sets the pause allowed between bytes and the limit for the whole read to the same value. The
    // requests here bring replies far smaller than the buffer, so a read normally ends through a
    // time-out and not by filling up.
    bool setReadTimeout(uint32_t ms) {
        ComPortTimeouts cto{};
        cto.ReadIntervalTimeout = ms;
        cto.ReadTotalTimeoutConstant = ms;
        return platform_.applyTimeouts(port_, cto);
    }

    // A short write counts as a failure, even when the platform call itself reports success.
    bool send(const std::string& text) {
        uint32_t written = 0;
        return platform_.write(port_, text.data(), static_cast<uint32_t>(text.size()), &written) &&
               written == text.size();
    }

    // One read as the update tool makes it.
    std::string readOnce(bool& ok) {
        // The count starts at 0, so a failed read that leaves it alone gives an empty string. The
        // caller needs ok as well as the text, since a read that timed out with nothing is also
        // empty but succeeds.
        uint32_t got = 0;
        ok = platform_.read(port_, buffer_.data(), kReadSize, &got);
        return std::string(buffer_.data(), got);
    }

    // Returns a pointer into the given vector, so the vector must outlive it. Callers keep the
    // listing in a named local for that reason and do not pass the result of listPorts() directly.
    const PortStatus* find(const std::vector<PortStatus>& ports, int number) {
        for (const PortStatus& port : ports) {
            if (port.number == number) {
                return &port;
            }
        }
        return nullptr;
    }

    // Has to run while nothing here holds the port, since a held port is expected to be listed as
    // busy.
    void listingOfAFreePort() {
        const auto ports = platform_.listPorts();
        const PortStatus* port = find(ports, number_);
        checks_.expect(port != nullptr && port->state == PortStatus::State::Free,
                       "COM" + std::to_string(number_) + " is listed as free", describe(port));
        checks_.expect(find(ports, missing_) == nullptr,
                       "COM" + std::to_string(missing_) + ", which does not exist, is not listed");
    }

    // Returns false only when the first open fails. The other failures are counted and the run
    // goes on, because port_ is usable all the same.
    bool openExclusively() {
        port_ = platform_.openPort(number_);
        checks_.expect(port_ != kNoPort, "COM" + std::to_string(number_) + " opens");
        if (port_ == kNoPort) {
            return false;
        }
        // The busy state is skipped together with the second open, as both depend on the system
        // keeping the device to one opener. A skip is printed but counts neither as passed nor as
        // failed.
        if (sharedDevices_) {
            std::printf("skip exclusive open: this system lets a serial device be opened twice\n");
        } else {
            const PortHandle second = platform_.openPort(number_);
            checks_.expect(second == kNoPort, "a second open of a held port fails");
            // An unexpected second handle is closed at once, so that the steps after this one work
            // with a single opener.
            if (second != kNoPort) {
                platform_.closePort(second);
            }
            const auto ports = platform_.listPorts();
            const PortStatus* port = find(ports, number_);
            checks_.expect(port != nullptr && port->state == PortStatus::State::Busy,
                           "a held port is listed as busy", describe(port));
        }
        // The missing port is joined by numbers no port can have: zero, a negative one, and
        // 100000000, which is one past the largest number that runNames expects to be accepted.
        for (const int number : {missing_, 0, -1, 100000000}) {
            const PortHandle handle = platform_.openPort(number);
            checks_.expect(handle == kNoPort, "COM" + std::to_string(number) + " does not open");
            if (handle != kNoPort) {
                platform_.closePort(handle);
            }
        }
        return true;
    }

    // Sets up the port and proves it with one round trip. The time-outs must be applied before
    // readOnce, as they are what ends its read of almost 1 MB.
    void configureAsTheSerialModuleDoes() {
        checks_.expect(platform_.setupQueues(port_, 8192, 8192), "queue sizes are accepted");
        ComPortTimeouts cto{};
        cto.ReadIntervalTimeout = 500;
        cto.ReadTotalTimeoutConstant = 500;
        checks_.expect(platform_.applyTimeouts(port_, cto), "time-outs are applied");
        checks_.expect(platform_.applyLineSettings(port_, lineSettings(9600, 0)),
                       "line settings are applied");
        // Also clears the line for the exchange below: the reply is compared for equality, so one
        // stale byte in front of it would fail the check.
        checks_.expect(platform_.purge(port_), "purge succeeds");
        // A pseudo-terminal has no modem lines: report, do not judge.
        std::printf("note raising DTR %s\n", platform_.raiseDtr(port_) ? "succeeded" : "failed");
        bool ok = false;
        send("ECHO hello there\n");
        const std::string reply = readOnce(ok);
        checks_.expect(ok && reply == "hello there\n", "a request and its reply cross the line",
                       quoted(reply));
    }

    // Applies each setting, then asks the far end what it sees. Judging by that answer and not by
    // the return value catches a setting that is accepted but never put into effect.
    void lineSettingsReachTheLine() {
        struct Case {
            uint32_t baud;
            uint32_t cts;
        };
        // Every rate discovery tries, and CTS flow control both ways.
        static const Case kCases[] = {{115200, 1}, {9600, 0}, {57600, 1},
                                      {4800, 0},   {2400, 1}, {1200, 0}};
        // Holds for the whole method. Each STATE request is followed by one read, which waits
        // about this long.
        setReadTimeout(300);
        for (const Case& c : kCases) {
            const std::string name = "line at " + std::to_string(c.baud) + " baud, 8N1, CTS flow " +
                                     (c.cts != 0 ? "on" : "off");
            // After a failed call the line still has its previous settings, so asking for its
            // state would say nothing about this case.
            if (!platform_.applyLineSettings(port_, lineSettings(c.baud, c.cts))) {
                checks_.expect(false, name, "applyLineSettings failed");
                continue;
            }
            bool ok = false;
            send("STATE\n");
            const std::string state = readOnce(ok);
            // For {9600, 0} this is "STATE baud=9600 csize=8 parenb=0 cstopb=0 crtscts=0 ixon=0
            // ixoff=0" and a newline. Here csize, parenb and cstopb spell out 8N1, and the last
            // two show that XON/XOFF is off both ways.
            const std::string expected =
                "STATE baud=" + std::to_string(c.baud) +
                " csize=8 parenb=0 cstopb=0 crtscts=" + std::to_string(c.cts) + " ixon=0 ixoff=0\n";
            checks_.expect(ok && state == expected, name, quoted(state));
        }
        // A rate the line cannot run at must be refused, not silently replaced.
        const bool odd = platform_.applyLineSettings(port_, lineSettings(12345, 0));
        bool ok = false;
        send("STATE\n");
        const std::string state = readOnce(ok);
        // Passes in two ways: the rate was refused, or it was accepted and the line really reports
        // 12345. The blank after the number keeps a longer one such as 123450 from matching.
        checks_.expect(!odd || state.find("baud=12345 ") != std::string::npos,
                       "a rate the line cannot take is refused, not replaced by another",
                       (odd ? "accepted, line says " : "refused, line says ") + quoted(state));
        // Also leaves the line at 115200 baud without CTS flow, which the steps up to the close
        // rely on.
        checks_.expect(platform_.applyLineSettings(port_, lineSettings(115200, 0)),
                       "a usable rate applies after a refused one");
    }

    void readsGatherEverythingUntilTheTimeOut() {
        // Interval and total time-out equal, as the update tool sets them: a
        // reply in pieces with pauses shorter than the time-out is one read.
        setReadTimeout(1000);
        bool ok = false;
        send("SPLIT 400 first second\n");
        const auto splitStart = Clock::now();
        const std::string reply = readOnce(ok);
        std::printf("note that read took %lld ms (the total time-out is 1000 ms)\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - splitStart)
                                               .count()));
        // The 400 ms pause is below both 1000 ms limits, so neither ends the read between the
        // pieces. A read that returned after the first piece would give "first" alone.
        checks_.expect(ok && reply == "firstsecond",
                       "a reply in two pieces 400 ms apart comes in one read", quoted(reply));

        // No request is sent before this read, so nothing is due to arrive. The shorter time-out
        // keeps the wait brief.
        setReadTimeout(300);
        const auto start = Clock::now();
        const std::string nothing = readOnce(ok);
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::printf("note an empty read under a 300 ms time-out took %lld ms\n",
                    static_cast<long long>(elapsedMs));
        checks_.expect(ok && nothing.empty(), "a read that times out with nothing succeeds empty",
                       quoted(nothing));
        // The 30 ms below the time-out allow for coarse timers. There is no upper limit, so a slow
        // machine does not fail here, while a read that returns at once does.
        checks_.expect(elapsedMs >= 270, "an empty read waits for its time-out",
                       std::to_string(elapsedMs) + " ms");
    }

    // Sends a block as one write and has the far end return its count and hash, so a lost, changed
    // or reordered byte shows without sending the data back.
    void largeWriteArrivesWhole() {
        constexpr uint32_t kSize = 300000;
        std::vector<uint8_t> data(kSize);
        uint32_t hash = 2166136261u;
        for (uint32_t i = 0; i < kSize; ++i) {
            // Multiplying by 131 alone would repeat every 256 bytes. The shifted part adds one
            // more every 512 bytes: byte 0 is 0 and byte 1 is 131, but byte 512 is 1 and not 0. A
            // dropped or swapped block therefore changes the hash.
            data[i] = static_cast<uint8_t>((i * 131u + (i >> 9)) & 0xFFu);
            // A 32-bit FNV-1a hash. Its result depends on the order of the bytes, and the unsigned
            // multiplication wraps by definition, so both ends can reach the same value.
            hash = (hash ^ data[i]) * 16777619u;
        }
        setReadTimeout(2000);
        // The length is announced ahead because the data holds every byte value, newlines
        // included, and so cannot be ended by a newline as the other requests are.
        send("SINK " + std::to_string(kSize) + "\n");
        uint32_t written = 0;
        const bool wrote = platform_.write(port_, data.data(), kSize, &written);
        checks_.expect(wrote && written == kSize, "one write of 300000 bytes is taken whole",
                       std::to_string(written) + " bytes");
        char expected[64];
        // The hash is padded to eight digits, so one with leading zeros still compares equal as
        // text. The line has 20 characters and fits the buffer with room to spare.
        std::snprintf(expected, sizeof expected, "SUM %u %08x\n", kSize, hash);
        bool ok = false;
        const std::string reply = readOnce(ok);
        checks_.expect(ok && reply == expected, "the far end got those bytes, in order",
                       quoted(reply) + " wanted " + quoted(expected));
    }

    void purgeDropsWhatWaits() {
        setReadTimeout(300);
        send("JUNK leftover\n");
        // Gives the bytes time to arrive. Purged too early, they would come in afterwards and the
        // next read would find them.
        platform_.sleepMs(300);
        checks_.expect(platform_.purge(port_), "purge with bytes waiting succeeds");
        bool ok = false;
        const std::string left = readOnce(ok);
        checks_.expect(ok && left.empty(), "nothing that came before the purge is read after it",
                       quoted(left));
        // An empty read alone could also mean that the purge had left the line dead, so a fresh
        // request has to get through as well.
        send("ECHO still here\n");
        const std::string reply = readOnce(ok);
        checks_.expect(ok && reply == "still here\n", "the line works after a purge",
                       quoted(reply));
    }

    // Stays the last step, because the port is closed when it returns.
    void closeAndReopen() {
        checks_.expect(platform_.closePort(port_), "the port closes");
        const auto ports = platform_.listPorts();
        const PortStatus* port = find(ports, number_);
        checks_.expect(port != nullptr && port->state == PortStatus::State::Free,
                       "a closed port is listed as free again");
        port_ = platform_.openPort(number_);
        checks_.expect(port_ != kNoPort, "a closed port opens again");
        if (port_ != kNoPort) {
            // The new handle gets its own time-outs and line settings, so the check does not
            // depend on anything surviving the close.
            setReadTimeout(500);
            platform_.applyLineSettings(port_, lineSettings(9600, 0));
            bool ok = false;
            send("ECHO again\n");
            const std::string reply = readOnce(ok);
            checks_.expect(ok && reply == "again\n", "the reopened port carries a request",
                           quoted(reply));
            platform_.closePort(port_);
        }
    }

    Platform& platform_;
    int number_;
    int missing_;
    // True when the system lets several openers share a serial device, which turns off the checks
    // of exclusive opening.
    bool sharedDevices_;
    PortHandle port_ = kNoPort;
    Checks checks_;
    // Allocated once at the full read size, 1,023,999 bytes, and reused. Its content is valid only
    // up to the count of the latest read.
    std::vector<char> buffer_;
};

// The listing must be exactly the expected ports, in ascending order.
int runListing(int count, char** expectations) {
    Checks checks;
    const auto ports = tessaril::nativePlatform().listPorts();
    // Describes the whole listing for the count check below, so a wrong number of ports also shows
    // which ones were found.
    std::string listed;
    for (const PortStatus& port : ports) {
        listed += (listed.empty() ? "" : ", ") + describe(&port);
    }
    checks.expect(ports.size() == static_cast<size_t>(count),
                  std::to_string(count) + " ports are listed, missing ones left out", listed);
    // Compares by position, so order counts as well as content. The double bound keeps the index
    // inside the listing when it is shorter than expected, and surplus ports show up in the count
    // check alone.
    for (int i = 0; i < count && static_cast<size_t>(i) < ports.size(); ++i) {
        const std::string expected = expectations[i];
        const PortStatus& port = ports[static_cast<size_t>(i)];
        const std::string got = std::to_string(port.number) + "=" + stateName(port.state);
        checks.expect(got == expected, "listed " + expected, describe(&port));
        if (port.state != PortStatus::State::Free) {
            checks.expect(!port.detail.empty(),
                          "COM" + std::to_string(port.number) + " carries the system's words",
                          describe(&port));
        }
    }
    return checks.finish();
}

// Writes through the platform and not with printf, whose text mode on Windows turns "\n" into
// "\r\n". The process checks compare a child's output byte for byte.
void print(const std::string& text) {
    tessaril::nativePlatform().writeConsole(text.data(), text.size());
}

// Mixes line reads with a key wait on one input. With the input of runPiped, the first read is due
// "COM7", the key wait "X" and the second read "rest". A line read that took more than its own
// line would leave the key wait without its key. The status is 0 in any case; the printed text is
// the result.
int runConsole() {
    Platform& platform = tessaril::nativePlatform();
    std::string first;
    std::string second;
    const bool gotFirst = platform.readConsoleLine(first);
    platform.waitForKey();
    const bool gotSecond = platform.readConsoleLine(second);
    print(std::string("first:") + (gotFirst ? "1" : "0") + "[" + first + "]\r\n" +
          "second:" + (gotSecond ? "1" : "0") + "[" + second + "]\r\n");
    return 0;
}

int runPiped() {
    const std::string self = _pgmptr != nullptr ? _pgmptr : "";
    // The path goes unquoted into a command line for the shell, where a space would split it.
    if (self.empty() || self.find(' ') != std::string::npos) {
        std::fprintf(stderr, "piped: the probe's path must be known and hold no space: %s\n",
                     self.c_str());
        return 2;
    }
    // Written whole before the child reads, so the key is waiting in the pipe
    // when the child's key wait looks.
    FILE* child = _popen((self + " console").c_str(), "wb");
    if (child == nullptr) {
        std::perror("_popen");
        return 2;
    }
    static const char kInput[] = "COM7\r\nXrest\n";
    // Sends 12 bytes, leaving out the string's closing zero. The pipe is in binary mode, so "\r\n"
    // stays as it is and the bare "\n" at the end gains no "\r".
    std::fwrite(kInput, 1, sizeof kInput - 1, child);
    std::fflush(child);
    // Closes the pipe, waits for the child and passes its status on. The child's output goes to
    // the standard output it shares with this process.
    return _pclose(child);
}

int runKey() {
    Platform& platform = tessaril::nativePlatform();
    std::string line;
    platform.readConsoleLine(line);
    platform.waitForKey();
    // Comes only after the key wait has returned, so its arrival tells an observer that the wait
    // is over.
    print("returned\r\n");
    return 0;
}

// --- Child processes -------------------------------------------------------------------

// Arguments a command line must quote or escape to carry intact.
const char* const kAwkwardArguments[] = {
    "plain",
    "two words",
    "tab\there",
    "say \"hi\"",
    "\"",
    "",
    "trailing\\",
    "two trailing\\\\",
    "C:\\Program Files\\dir\\",
    "back\\\\\"quote",
    "\\\\server\\share",
    "%PATH% ^caret &|<>",
};

// Computed from the index alone, so the child and the parent get the same bytes without exchanging
// them. Steps of 7 repeat every 26 bytes, so the quotient shifts the pattern by one letter per
// 4096 bytes: index 0 gives 'a', index 1 'h', and index 4096 'v' where it would otherwise be 'u'.
char floodByte(size_t index) {
    return static_cast<char>('a' + (index * 7 + index / 4096) % 26);
}

int runChildEchoArgs(int argc, char** argv) {
    std::string text;
    for (int i = 2; i < argc; ++i) {
        text += std::string("[") + argv[i] + "]\n";
    }
    char bytes[64];
    DWORD got = 0;
    size_t input = 0;
    // Reads to the end of standard input, stopping at a failed read or at zero bytes. An input
    // that stayed open with nothing in it would block here, and the parent would see a child that
    // does not end in time.
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), bytes, sizeof bytes, &got, nullptr) != FALSE &&
           got > 0) {
        input += got;
    }
    text += "stdin:" + std::to_string(input) + "\n";
    print(text);
    const std::string message = "a message for the error file\n";
    tessaril::nativePlatform().writeConsoleError(message.data(), message.size());
    // Differs from 0, from the usual failure codes 1 and 2, and from the -1 that Finished starts
    // with, so the parent can tell that this very status came back.
    return 7;
}

int runChildFlood(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = floodByte(i);
    }
    // One large write, which blocks once the pipe is full until the parent reads. The parent
    // therefore must not wait for the exit before reading.
    print(text);
    return 0;
}

int runChildWait() {
    Platform& platform = tessaril::nativePlatform();
    platform.watchInterruptions();
    print("waiting\n");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && tessaril::interruptionCount() == 0) {
        platform.sleepMs(100);
    }
    if (tessaril::interruptionCount() == 0) {
        print("not interrupted\n");
        return 0;
    }
    // Further interruptions passed on at once come within this.
    Sleep(1000);
    print("interrupted " + std::to_string(tessaril::interruptionCount()) + "\n");
    return 130;
}

// An inherited handle has the same value in the child as in the parent, so a plain number is
// enough to look for it.
int runChildHandle(const char* value) {
    const auto handle =
        reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::strtoll(value, nullptr, 10)));
    DWORD flags = 0;
    // The same number may by chance belong to another object of the child, such as a pipe. Asking
    // for a disk file as well keeps that from being reported as inherited.
    const bool held =
        GetHandleInformation(handle, &flags) != FALSE && GetFileType(handle) == FILE_TYPE_DISK;
    print(held ? "inherited\n" : "absent\n");
    return 0;
}

class ProcessChecks {
  public:
    ProcessChecks() : platform_(tessaril::nativePlatform()), self_(platform_.ownProgramPath()) {}

    int run() {
        ownPath();
        argumentsArriveIntact();
        largeOutputComesWhole();
        missingProgramDoesNotStart();
        onlyTheChildsHandlesAreInherited();
        interruptionReachesAWaitingChild();
        killEndsAWaitingChild();
        return checks_.finish();
    }

  private:
    // ended is true only when the child has exited and its output has been read to the end. If
    // that did not happen in time, the output holds what had arrived so far.
    struct Finished {
        bool ended = false;
        int status = -1;
        std::string output;
    };

    // Polls without waiting, as the parent of several units does, for at most
    // `limitMs`; then releases the child.
    Finished runToEnd(tessaril::ProcessHandle child, std::string output = {}, int limitMs = 20000) {
        Finished result;
        result.output = std::move(output);
        bool outputOpen = true;
        bool ended = false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        while (Clock::now() < deadline) {
            // Once the output has closed or the exit has been seen, the short circuit keeps that
            // call from being made again, and the status stays as first reported.
            outputOpen = outputOpen && platform_.readProcessOutput(child, result.output);
            ended = ended || platform_.processEnded(child, result.status);
            // Both are needed: a child can exit while its last bytes are still in the pipe, and
            // stopping at the exit would lose them.
            if (ended && !outputOpen) {
                result.ended = true;
                break;
            }
            platform_.sleepMs(5);
        }
        platform_.releaseProcess(child);
        return result;
    }

    // Collects output until the text appears, the output closes or 10 s pass. The search covers
    // everything gathered so far, so a text split over two reads is found. Callers hand the
    // gathered output on to runToEnd, which adds the rest.
    bool readUntil(tessaril::ProcessHandle child, std::string& output, const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (output.find(text) == std::string::npos && Clock::now() < deadline &&
               platform_.readProcessOutput(child, output)) {
            platform_.sleepMs(5);
        }
        return output.find(text) != std::string::npos;
    }

    static std::string tempFile(const char* name) {
        char folder[MAX_PATH + 1] = {};
        GetTempPathA(sizeof folder, folder);
        // The folder from the system ends in a backslash, so the name follows directly. The
        // process id keeps probes running at the same time apart: "probe-held-" in process 1234
        // becomes probe-held-1234.txt.
        return std::string(folder) + name + std::to_string(GetCurrentProcessId()) + ".txt";
    }

    void ownPath() {
        const std::string tail = "tessaril-platform-probe.exe";
        // The length test comes first, as the subtraction would otherwise point before the text.
        // It also guards the two index reads below, which are skipped when this is false. Case is
        // ignored, as Windows file names do not depend on it.
        const bool named = self_.size() > tail.size() &&
                           _stricmp(self_.c_str() + self_.size() - tail.size(), tail.c_str()) == 0;
        checks_.expect(named && self_[1] == ':' && self_[2] == '\\',
                       "ownProgramPath names this program, whole", quoted(self_));
    }

    void argumentsArriveIntact() {
        std::vector<std::string> argv = {self_, "child-echo-args"};
        std::string expected;
        // The expected text is built from the same list. A path ending in a backslash needs that
        // backslash doubled before a closing quote, or it would escape the quote, and the empty
        // argument exists only if it is written as an empty pair of quotes.
        for (const char* argument : kAwkwardArguments) {
            argv.push_back(argument);
            expected += std::string("[") + argument + "]\n";
        }
        expected += "stdin:0\n";
        const std::string errors = tempFile("probe-errors-");
        // Fills the error file with a longer text beforehand. If the child's messages merely
        // overwrote its beginning, or were appended, the comparison below would find the rest.
        const HANDLE old = CreateFileA(errors.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        const std::string earlier = "an earlier child's messages, longer than these ones\n";
        DWORD written = 0;
        WriteFile(old, earlier.data(), static_cast<DWORD>(earlier.size()), &written, nullptr);
        // The file was opened without sharing, so it has to be closed before startProcess, or the
        // child's error file could not be opened.
        CloseHandle(old);
        const tessaril::ProcessHandle child = platform_.startProcess(argv, errors);
        checks_.expect(child != tessaril::kNoProcess, "a child of this program starts");
        if (child == tessaril::kNoProcess) {
            return;
        }
        const Finished result = runToEnd(child);
        checks_.expect(
            result.ended && result.output == expected,
            "arguments with blanks, quotes and backslashes arrive intact; input is empty",
            quoted(result.output) + " wanted " + quoted(expected));
        checks_.expect(result.status == 7, "the child's exit status comes back",
                       std::to_string(result.status));
        std::string message;
        // The buffer is larger than both messages together, so text left over from the earlier one
        // would be seen. A file that cannot be opened leaves the message empty, which fails the
        // check.
        if (FILE* file = std::fopen(errors.c_str(), "rb")) {
            char bytes[256];
            message.assign(bytes, std::fread(bytes, 1, sizeof bytes, file));
            std::fclose(file);
        }
        checks_.expect(message == "a message for the error file\n",
                       "standard error goes to the error file, emptied first", quoted(message));
        DeleteFileA(errors.c_str());
    }

    void largeOutputComesWhole() {
        constexpr size_t kSize = 1 << 20;
        const tessaril::ProcessHandle child =
            platform_.startProcess({self_, "child-flood", std::to_string(kSize)}, "");
        const Finished result = runToEnd(child);
        // The size is compared first, and the loop stops at the first difference, so the index
        // never passes the end of a shorter output.
        bool same = result.output.size() == kSize;
        for (size_t i = 0; same && i < kSize; ++i) {
            same = result.output[i] == floodByte(i);
        }
        checks_.expect(child != tessaril::kNoProcess && result.ended && same && result.status == 0,
                       "1 MB of output, far more than the pipe holds, comes whole and in order",
                       std::to_string(result.output.size()) + " bytes, status " +
                           std::to_string(result.status));
    }

    void missingProgramDoesNotStart() {
        const tessaril::ProcessHandle child =
            platform_.startProcess({"C:\\no\\such\\program.exe", "x"}, "");
        // The failure has to show at the start itself, not as a child that starts and then ends
        // with an error status.
        checks_.expect(child == tessaril::kNoProcess,
                       "a program that does not exist does not start");
        if (child != tessaril::kNoProcess) {
            platform_.releaseProcess(child);
        }
    }

    // An inheritable handle of this process that is not the child's own.
    void onlyTheChildsHandlesAreInherited() {
        // The file deletes itself when its handle is closed, so no separate delete is needed here.
        const std::string path = tempFile("probe-held-");
        SECURITY_ATTRIBUTES inherited{};
        inherited.nLength = sizeof inherited;
        // Without this the handle would stay out of any child anyway, and the check would prove
        // nothing.
        inherited.bInheritHandle = TRUE;
        const HANDLE held =
            CreateFileA(path.c_str(), GENERIC_WRITE, 0, &inherited, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        const std::string value = std::to_string(reinterpret_cast<intptr_t>(held));
        const Finished result =
            runToEnd(platform_.startProcess({self_, "child-handle", value}, ""));
        checks_.expect(result.output == "absent\n",
                       "an inheritable handle of this process stays out of the child",
                       quoted(result.output));
        // Closed only after the child has ended: had it been closed earlier, the child would
        // report "absent" for the wrong reason.
        CloseHandle(held);
    }

    // An interruption passed on counts once in the child, a stop twice (which
    // stops a transfer too); neither may need a console the child shares.
    void interruptionReachesAWaitingChild() {
        struct Case {
            const char* what;
            void (Platform::*pass)(tessaril::ProcessHandle);
            const char* output;
        };
        const Case cases[] = {
            {"an interruption passed on counts once in a waiting child, which ends with 130",
             &Platform::interruptProcess, "waiting\ninterrupted 1\n"},
            {"a stop passed on counts twice in a waiting child, which ends with 130",
             &Platform::terminateProcess, "waiting\ninterrupted 2\n"},
        };
        for (const Case& check : cases) {
            const tessaril::ProcessHandle child = platform_.startProcess({self_, "child-wait"}, "");
            std::string output;
            if (!readUntil(child, output, "waiting\n")) {
                checks_.expect(false, "a waiting child starts", quoted(output));
                runToEnd(child, output, 0);
                continue;
            }
            int status = -1;
            checks_.expect(!platform_.processEnded(child, status), "a waiting child has not ended");
            (platform_.*check.pass)(child);
            const Finished result = runToEnd(child, output, 5000);
            checks_.expect(
                result.ended && result.status == 130 && result.output == check.output, check.what,
                "status " + std::to_string(result.status) + ", output " + quoted(result.output) +
                    (result.ended ? "" : ", still running after 5 s: killed"));
        }
    }

    void killEndsAWaitingChild() {
        const tessaril::ProcessHandle child = platform_.startProcess({self_, "child-wait"}, "");
        std::string output;
        // The result is not needed here: if the child never got this far, the comparison of the
        // output below fails.
        readUntil(child, output, "waiting\n");
        platform_.killProcess(child);
        const Finished result = runToEnd(child, output, 10000);
        // The child itself prints "interrupted" before it returns 130. That status without the
        // word shows that it was ended from outside and did not finish by its own code.
        checks_.expect(
            result.ended && result.status == 130 && result.output == "waiting\n",
            "a kill ends a waiting child at once, with 130",
            "status " + std::to_string(result.status) + ", output " + quoted(result.output));
    }

    // Must stay declared before self_: members are initialised in this order, and self_ is filled
    // by a call through platform_.
    Platform& platform_;
    std::string self_;
    Checks checks_;
};

}  // namespace

// Selects the mode by its first argument. A wrong number of arguments matches no branch in the
// modes that check it and ends in the usage text with status 2, which stays distinct from the 1 of
// a failed check.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "names" && argc == 2) {
        return runNames();
    }
    if (mode == "serial" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "--wine") == 0))) {
        // With five arguments the condition above has already made sure that the last one is
        // --wine, so the count alone tells whether devices are shared. A number that is not
        // numeric becomes 0, which is not a valid port.
        return SerialChecks(std::atoi(argv[2]), std::atoi(argv[3]), argc == 5).run();
    }
    if (mode == "listing") {
        // With no expectations the count is 0, and the check is that no port is listed at all.
        return runListing(argc - 2, argv + 2);
    }
    if (mode == "console" && argc == 2) {
        return runConsole();
    }
    if (mode == "piped" && argc == 2) {
        return runPiped();
    }
    if (mode == "key" && argc == 2) {
        return runKey();
    }
    if (mode == "processes" && argc == 2) {
        return ProcessChecks().run();
    }
    // Takes any number of arguments, as they are the very thing under test.
    if (mode == "child-echo-args") {
        return runChildEchoArgs(argc, argv);
    }
    if (mode == "child-flood" && argc == 3) {
        return runChildFlood(static_cast<size_t>(std::strtoul(argv[2], nullptr, 10)));
    }
    if (mode == "child-wait" && argc == 2) {
        return runChildWait();
    }
    if (mode == "child-handle" && argc == 3) {
        return runChildHandle(argv[2]);
    }
    std::fprintf(
        stderr,
        "usage: %s names | serial N M [--wine] | listing N=STATE... | console | piped | key | "
        "processes\n",
        argv[0]);
    return 2;
}
