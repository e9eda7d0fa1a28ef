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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <chrono>

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

uint32_t baudOf(speed_t code) {
    struct Rate {
        speed_t code;
        uint32_t baud;
    };
    static const Rate kRates[] = {
        {B0, 0},           {B50, 50},         {B75, 75},           {B110, 110},
        {B134, 134},       {B150, 150},       {B200, 200},         {B300, 300},
        {B600, 600},       {B1200, 1200},     {B1800, 1800},       {B2400, 2400},
        {B4800, 4800},     {B9600, 9600},     {B19200, 19200},     {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
        {B500000, 500000}, {B576000, 576000}, {B921600, 921600},   {B1000000, 1000000},
    };
    for (const Rate& rate : kRates) {
        if (rate.code == code) {
            return rate.baud;
        }
    }
    return 0xFFFFFFFFu;
}

class Peer {
public:
    bool open(const char* link) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            std::perror("pty");
            return false;
        }
        const char* name = ::ptsname(master_);
        if (name == nullptr) {
            std::perror("ptsname");
            return false;
        }
        slavePath_ = name;
        // Held open here too, so the master does not read EIO each time the
        // Windows side closes the port.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios settings{};
        if (slave_ < 0 || ::tcgetattr(master_, &settings) != 0) {
            std::perror("slave");
            return false;
        }
        // No echo and no line-end translation before Wine applies its own.
        ::cfmakeraw(&settings);
        if (::tcsetattr(master_, TCSANOW, &settings) != 0) {
            std::perror("tcsetattr");
            return false;
        }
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
            pollfd pending{master_, POLLIN, 0};
            if (::poll(&pending, 1, 200) < 0 && errno != EINTR) {
                std::perror("poll");
                return 1;
            }
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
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
    // The rate the Windows side set: on Linux the master reports the slave's settings.
    termios lineSettings() const {
        termios settings{};
        ::tcgetattr(master_, &settings);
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
        std::printf("RX %u %s\n", baudOf(::cfgetospeed(&settings)), text.c_str());
        std::fflush(stdout);
    }

    void send(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t put = ::write(master_, text.data() + sent, text.size() - sent);
            if (put > 0) {
                sent += static_cast<size_t>(put);
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                std::perror("write");
                return;
            } else {
                pollfd pending{master_, POLLOUT, 0};
                ::poll(&pending, 1, 100);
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
            line_.push_back(static_cast<char>(byte));
            return true;
        }
        const std::string request = line_;
        line_.clear();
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
            std::snprintf(answer, sizeof answer,
                          "STATE baud=%u csize=%u parenb=%d cstopb=%d crtscts=%d ixon=%d ixoff=%d\n",
                          baudOf(::cfgetospeed(&s)), csize, (s.c_cflag & PARENB) != 0 ? 1 : 0,
                          (s.c_cflag & CSTOPB) != 0 ? 1 : 0, (s.c_cflag & CRTSCTS) != 0 ? 1 : 0,
                          (s.c_iflag & IXON) != 0 ? 1 : 0, (s.c_iflag & IXOFF) != 0 ? 1 : 0);
            send(answer);
        } else if (request.rfind("ECHO ", 0) == 0) {
            send(argument(5) + "\n");
        } else if (request.rfind("JUNK ", 0) == 0) {
            send(argument(5));
        } else if (request.rfind("SPLIT ", 0) == 0) {
            unsigned pauseMs = 0;
            char first[256] = {};
            char second[256] = {};
            if (std::sscanf(request.c_str(), "SPLIT %u %255s %255s", &pauseMs, first, second) == 3) {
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

    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::string line_;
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
    struct sigaction action{};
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
