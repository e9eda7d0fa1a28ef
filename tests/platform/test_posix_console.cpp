// SPDX-License-Identifier: Apache-2.0
// The POSIX console's width on a real pseudo-terminal: the window's columns,
// asked anew after a resize; none for a pipe or on a terminal that moves no
// cursor (TERM=dumb).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace tessaril::test {
namespace {

// Standard output on `fd` while it lives, and TERM as given (none: unset).
class StandardOutputOn {
  public:
    StandardOutputOn(int fd, const char* term) : saved_(::dup(STDOUT_FILENO)) {
        if (const char* was = std::getenv("TERM")) {  // NOLINT(concurrency-mt-unsafe)
            term_ = was;
        }
        term != nullptr ? ::setenv("TERM", term, 1) : ::unsetenv("TERM");
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~StandardOutputOn() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        term_ ? ::setenv("TERM", term_->c_str(), 1) : ::unsetenv("TERM");
    }
    StandardOutputOn(const StandardOutputOn&) = delete;
    StandardOutputOn& operator=(const StandardOutputOn&) = delete;

  private:
    int saved_;
    std::optional<std::string> term_;
};

TEST(PosixConsole, ColumnsOfTheTerminalAsItIsNow) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0) << std::strerror(errno);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const auto resize = [&](unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0) << std::strerror(errno);
    };
    {
        const StandardOutputOn on(terminal, "xterm");
        resize(132);
        EXPECT_EQ(nativePlatform().consoleColumns(), 132);
        resize(80);
        EXPECT_EQ(nativePlatform().consoleColumns(), 80);
        // A terminal that tells no size: the classic width.
        resize(0);
        EXPECT_EQ(nativePlatform().consoleColumns(), 80);
    }
    {
        resize(132);
        const StandardOutputOn on(terminal, "dumb");
        EXPECT_EQ(nativePlatform().consoleColumns(), 0);
    }
    {
        const StandardOutputOn on(pipeEnds[1], "xterm");
        EXPECT_EQ(nativePlatform().consoleColumns(), 0);
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::close(terminal);
    ::close(master);
}

}  // namespace
}  // namespace tessaril::test
