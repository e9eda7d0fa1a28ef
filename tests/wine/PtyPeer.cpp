// SPDX-License-Identifier: Apache-2.0
// The far end of a serial line for the Windows build under Wine: a Linux
// pseudo-terminal whose slave Wine opens as a COM port, with a small scripted
// partner on the master side.
//
// Usage: tessaril-pty-peer [--link PATH] [--log] [--unix-socket PATH]
//   Prints "PTY <slave path>" as its first line, then serves until it reads
//   "BYE" or is terminated. --link makes PATH a symbolic link to the slave
//   (Wine's dosdevices/comN). --log prints every chunk that arrives as
//   "RX <baud> <bytes in C escapes>", the baud being the rate the Windows side
//   had set on the line when the chunk came. --unix-socket binds a Unix socket
//   at PATH for as long as the peer runs: a device node that exists yet cannot
//   be opened, for the port listing's error case.
//
// Requests, one per line ("\n"-terminated; every "\r" is dropped):
//   STATE                  answers the line settings the Windows side applied:
//                          "STATE baud=N csize=N parenb=N cstopb=N crtscts=N ixon=N ixoff=N\n"
//   ECHO <text>            answers "<text>\n"
//   SPLIT <ms> <a> <b>     sends <a>, pauses <ms>, sends <b> (no line ends)
//   JUNK <text>            sends <text> (no line end)
//   SINK <n>               takes the next <n> bytes raw and answers
//                          "SUM <count> <FNV-1a of them, 8 hex digits>\n"
//   BYE                    ends the peer
//   anything else          is ignored (logged with --log)

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/TermiosSpeeds.h"
#include "sim/PtyLine.h"

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) {
    gStop = 1;
}

class Peer {
  public:
    // The line is raw, so nothing is echoed or translated before Wine applies
    // its own settings, and the slave is held open on this side as well, so
    // the master does not read EIO each time the Windows side closes the port.
    bool open(const char* link) {
        std::string error;
        if (!line_.open(error)) {
            std::fprintf(stderr, "tessaril-pty-peer: %s\n", error.c_str());
            return false;
        }
        const char* name = line_.slavePath().c_str();
        if (link != nullptr) {
            ::unlink(link);
            if (::symlink(name, link) != 0) {
                std::perror("symlink");
                return false;
            }
        }
        std::printf("PTY %s\n", name);
        std::fflush(stdout);
        return true;
    }

    int serve(bool log) {
        uint8_t buffer[65536];
        while (gStop == 0) {
            if (!line_.wait(200, false) && errno != EINTR) {
                std::perror("poll");
                return 1;
            }
            const ssize_t got = line_.read(buffer, sizeof buffer);
            if (got < 0) {
                std::perror("read");
                return 1;
            }
            if (log && got > 0) {
                logChunk(buffer, static_cast<size_t>(got));
            }
            for (ssize_t i = 0; i < got; ++i) {
                if (!take(buffer[i])) {
                    return 0;
                }
            }
        }
        return 0;
    }

  private:
    // What the Windows side set on the line.
    termios lineSettings() const {
        termios settings{};
        line_.lineSettings(settings);
        return settings;
    }

    void logChunk(const uint8_t* bytes, size_t length) const {
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            const uint8_t c = bytes[i];
            char escaped[8];
            if (c == '\\') {
                text += "\\\\";
            } else if (c == '\n') {
                text += "\\n";
            } else if (c == '\r') {
                text += "\\r";
            } else if (c >= 0x20 && c < 0x7F) {
                text += static_cast<char>(c);
            } else {
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                text += escaped;
            }
        }
        const termios settings = lineSettings();
        std::printf("RX %u %s\n", tessaril::baudOfTermiosSpeed(::cfgetospeed(&settings)),
                    text.c_str());
        std::fflush(stdout);
    }

    void send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t put = line_.write(reinterpret_cast<const uint8_t*>(text.data()) + sent,
                                            text.size() - sent);
            if (put > 0) {
                sent += static_cast<size_t>(put);
            } else if (put < 0) {
                std::perror("write");
                return;
            } else {
                line_.wait(100, true);
            }
        }
    }

    bool take(uint8_t byte) {
        if (sinkLeft_ > 0) {
            sinkHash_ = (sinkHash_ ^ byte) * 16777619u;
            ++sinkCount_;
            if (--sinkLeft_ == 0) {
                char answer[64];
                std::snprintf(answer, sizeof answer, "SUM %lu %08x\n",
                              static_cast<unsigned long>(sinkCount_), sinkHash_);
                send(answer);
            }
            return true;
        }
        if (byte == '\r') {
            return true;  // the update tool ends its lines "\n\r": a CR is no part of a request
        }
        if (byte != '\n') {
            request_.push_back(static_cast<char>(byte));
            return true;
        }
        const std::string request = request_;
        request_.clear();
        return handle(request);
    }

    bool handle(const std::string& request) {
        const auto argument = [&request](size_t skip) { return request.substr(skip); };
        if (request == "BYE") {
            return false;
        }
        if (request == "STATE") {
            const termios s = lineSettings();
            const unsigned csize = (s.c_cflag & CSIZE) == CS8   ? 8
                                   : (s.c_cflag & CSIZE) == CS7 ? 7
                                   : (s.c_cflag & CSIZE) == CS6 ? 6
                                                                : 5;
            char answer[160];
            std::snprintf(
                answer, sizeof answer,
                "STATE baud=%u csize=%u parenb=%d cstopb=%d crtscts=%d ixon=%d ixoff=%d\n",
                tessaril::baudOfTermiosSpeed(::cfgetospeed(&s)), csize,
                (s.c_cflag & PARENB) != 0 ? 1 : 0, (s.c_cflag & CSTOPB) != 0 ? 1 : 0,
                (s.c_cflag & CRTSCTS) != 0 ? 1 : 0, (s.c_iflag & IXON) != 0 ? 1 : 0,
                (s.c_iflag & IXOFF) != 0 ? 1 : 0);
            send(answer);
        } else if (request.rfind("ECHO ", 0) == 0) {
            send(argument(5) + "\n");
        } else if (request.rfind("JUNK ", 0) == 0) {
            send(argument(5));
        } else if (request.rfind("SPLIT ", 0) == 0) {
            unsigned pauseMs = 0;
            char first[256] = {};
            char second[256] = {};
            if (std::sscanf(request.c_str(), "SPLIT %u %255s %255s", &pauseMs, first, second) ==
                3) {
                send(first);
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                send(second);
            }
        } else if (request.rfind("SINK ", 0) == 0) {
            sinkLeft_ = std::strtoul(request.c_str() + 5, nullptr, 10);
            sinkCount_ = 0;
            sinkHash_ = 2166136261u;
        }
        return true;
    }

    tessaril::sim::PtyLine line_;
    std::string request_;
    unsigned long sinkLeft_ = 0;
    unsigned long sinkCount_ = 0;
    uint32_t sinkHash_ = 0;
};

}  // namespace

bool bindUnixSocket(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "socket path too long: %s\n", path);
        return false;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("unix socket");
        return false;
    }
    return true;
}

int main(int argc, char** argv) {
    const char* link = nullptr;
    const char* socketPath = nullptr;
    bool log = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) {
            link = argv[++i];
        } else if (std::strcmp(argv[i], "--unix-socket") == 0 && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (std::strcmp(argv[i], "--log") == 0) {
            log = true;
        } else {
            std::fprintf(stderr, "usage: %s [--link PATH] [--log] [--unix-socket PATH]\n", argv[0]);
            return 2;
        }
    }
    if (socketPath != nullptr && !bindUnixSocket(socketPath)) {
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Peer peer;
    if (!peer.open(link)) {
        return 1;
    }
    return peer.serve(log);
}
