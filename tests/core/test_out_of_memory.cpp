// SPDX-License-Identifier: Apache-2.0
// A process that runs out of memory must not report success. These run in a
// child process whose address space is capped just above what it already uses.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "StringOperations.h"
#include "ToolTest.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSARIL_ADDRESS_SPACE_IS_CAPPABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARIL_ADDRESS_SPACE_IS_CAPPABLE 0
#endif
#endif
#ifndef TESSARIL_ADDRESS_SPACE_IS_CAPPABLE
#define TESSARIL_ADDRESS_SPACE_IS_CAPPABLE 1
#endif

namespace tessaril::test {
namespace {

// Caps the address space at what the process maps now plus `headroom` bytes.
void capAddressSpace(size_t headroom) {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const auto mapped = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{mapped + headroom, mapped + headroom};
    ::setrlimit(RLIMIT_AS, &limit);
}

class OutOfMemory : public ToolTest {
  protected:
    void SetUp() override {
        if (!TESSARIL_ADDRESS_SPACE_IS_CAPPABLE) {
            GTEST_SKIP() << "the address sanitizer needs an uncapped address space";
        }
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        ToolTest::SetUp();
    }
};

TEST_F(OutOfMemory, SplittingEndsTheProcessWithAFailure) {
    EXPECT_EXIT(
        {
            installPlatform(nullptr);
            ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the message, where the test can see it
            std::string text;
            for (int i = 0; i < 4 * 1024 * 1024; ++i) {
                text += ":1";
            }
            capAddressSpace(8 * 1024 * 1024);  // far less than the token list needs
            str_split(text.data(), ":");
            std::_Exit(0);  // not reached: the split cannot succeed
        },
        ::testing::ExitedWithCode(1), "Memoire insuffisante\n");
}

TEST_F(OutOfMemory, UpdateWithoutBuffersSendsNothing) {
    addUnit(1);
    EXPECT_EXIT(
        {
            capAddressSpace(2 * 1024 * 1024);  // no room for the 4 MB flat image area
            const int status = runInteractiveUpdate();
            std::fprintf(stderr, "%s|calls=%d|keys=%d", machine.console().c_str(),
                         machine.totalSerialCalls(), machine.keyWaits());
            std::_Exit(status);
        },
        ::testing::ExitedWithCode(1),
        "^\r\nERROR: Not enough memory to run the update !\r\n\r\nPress any key to exit"
        "\\|calls=0\\|keys=1$");
}

}  // namespace
}  // namespace tessaril::test
