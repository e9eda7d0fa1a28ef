// SPDX-License-Identifier: Apache-2.0
// The POSIX console: the terminal, or whatever standard input and output are.

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/posix/PosixFacets.h"

namespace tessaril::posix {
namespace {

// Takes one key press from standard input, when `waitForKey` has seen one
// waiting; which key it was does not matter. The end of the input or an error
// leaves no key to take. A read cut short by a signal is tried again unless
// that signal stops the run.
void takeKey() {
    char key = 0;
    while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR && !stopRequested()) {
    }
}

// TERM=dumb (Emacs' shell, some CI logs) moves no cursor: a redraw in place
// would pile up there.
bool terminalIsDumb() {
    const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe): read, never set
    return term != nullptr && std::strcmp(term, "dumb") == 0;
}

class PosixConsole final : public ConsoleFacet {
  public:
    void writeConsole(const char* text, size_t length) override {
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
    }

    void writeConsoleError(const char* text, size_t length) override {
        writeConsoleStream(stderr, text, length, errorStreamFailure_);
    }

    std::string consoleErrorWriteFailure() override { return errorStreamFailure_; }

    bool consoleIsTerminal(ConsoleStream stream) override {
        return ::isatty(stream == ConsoleStream::Error ? STDERR_FILENO : STDOUT_FILENO) != 0;
    }

    int consoleColumns() override {
        if (::isatty(STDOUT_FILENO) == 0 || terminalIsDumb()) {
            return 0;
        }
        winsize size{};
        // A terminal that does not tell its size (a serial console) is taken
        // as the classic 80 columns.
        return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    }

    bool readConsoleLine(std::string& line) override {
        // Byte by byte, unbuffered: what follows the line stays in the terminal or
        // pipe for the next read, the exit prompt's key included.
        line.clear();
        char c = 0;
        while (true) {
            short revents = 0;
            if (waitFor(STDIN_FILENO, POLLIN, -1, revents) != Wait::Ready) {
                return false;  // stopped by the operator, or no console left
            }
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                return !line.empty();
            }
            if (c == '\n') {
                return true;
            }
            line.push_back(c);
        }
    }

    void waitForKey() override {
        if (::isatty(STDIN_FILENO) == 0) {
            // No terminal: take a key that is already waiting, never block.
            pollfd pending{STDIN_FILENO, POLLIN, 0};
            if (::poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) != 0) {
                takeKey();
            }
            return;
        }
        termios saved{};
        if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
            return;
        }
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        // However the wait ends (a key, Ctrl-C, the terminal gone), the terminal
        // gets its echo back.
        short revents = 0;
        if (waitFor(STDIN_FILENO, POLLIN, -1, revents) == Wait::Ready) {
            takeKey();
        }
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }

    void watchInterruptions() override { posix::watchInterruptions(); }

  private:
    std::string errorStreamFailure_;
};

}  // namespace

std::unique_ptr<ConsoleFacet> makeConsole() {
    return std::make_unique<PosixConsole>();
}

}  // namespace tessaril::posix
