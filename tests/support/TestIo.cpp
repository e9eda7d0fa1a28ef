// SPDX-License-Identifier: Apache-2.0
#include "TestIo.h"

#include <poll.h>
#include <stdlib.h>  // mkdtemp
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tessaril::test {

// Reads whole files and timed descriptor output for tests, and gives each test a temporary folder
// whose destructor decides, by the test's result, whether it stays.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readUpTo(int fd, size_t wanted, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < wanted) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd pending{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the loop's head, where the deadline
        // decides whether to wait again.
        if (::poll(&pending, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        // One read may take up to 4096 bytes, so the result can be longer than `wanted`.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

TempDir::TempDir(const std::string& tag) {
    std::string pattern = "/tmp/tessaril-" + tag + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place; path_ stays empty on failure, which
    // the destructor checks.
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    if (path_.empty()) {
        return;
    }
    if (::testing::Test::HasFailure()) {
        std::printf("[ kept     ] %s\n", path_.c_str());
        return;
    }
    // With an error code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessaril::test
