// SPDX-License-Identifier: Apache-2.0
#include "platform/Platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tessaril {

namespace {
Platform* gInstalled = nullptr;
}

Platform& platform() {
    return gInstalled != nullptr ? *gInstalled : nativePlatform();
}

void installPlatform(Platform* replacement) {
    gInstalled = replacement;
}

void writeConsoleStream(std::FILE* stream, const char* text, size_t length,
                        std::string& firstFailure) {
    errno = 0;
    const bool written = std::fwrite(text, 1, length, stream) == length;
    if ((!written || std::fflush(stream) != 0) && firstFailure.empty()) {
        firstFailure = errno != 0 ? std::strerror(errno) : "the write failed";
    }
}

namespace {
// Lock-free, so a signal handler or a console handler thread may touch them.
std::atomic<int> gInterruptions{0};
std::atomic<bool> gTransferUnderWay{false};
std::atomic<bool> gTerminated{false};
}  // namespace

void noteInterruption() {
    gInterruptions.fetch_add(1);
}

void noteTermination() {
    gTerminated.store(true);
    gInterruptions.fetch_add(2);
}

bool terminationRequested() {
    return gTerminated.load();
}

int interruptionCount() {
    return gInterruptions.load();
}

void setTransferUnderWay(bool underWay) {
    gTransferUnderWay.store(underWay);
    // A single Ctrl-C during a transfer was answered with a warning and the
    // transfer went on: it does not stop the update once the transfer is over.
    if (!underWay && gInterruptions.load() == 1) {
        gInterruptions.store(0);
    }
}

bool stopRequested() {
    return gInterruptions.load() >= (gTransferUnderWay.load() ? 2 : 1);
}

void resetInterruptions() {
    gTerminated.store(false);
    gInterruptions.store(0);
    gTransferUnderWay.store(false);
}

int comNumberFromDigits(const std::string& digits) {
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    const int number = std::stoi(digits);
    return isComNumber(number) ? number : 0;
}

}  // namespace tessaril
