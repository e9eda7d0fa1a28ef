// SPDX-License-Identifier: Apache-2.0
// Large blocks kept from one input to the next. Every run of the tool takes a
// 4 MB flat image area and a 1 MB reply buffer with calloc and frees them at
// its end. AddressSanitizer maps each such block afresh and unmaps it when it
// leaves the quarantine, so every run paid some 1,300 page faults and two
// unmappings: three quarters of its time, and on a loaded two-core machine
// nearly all of it. The targets that run the tool link with
// --wrap=calloc,--wrap=free: a freed block of kLargeBlock bytes or more is
// poisoned and kept, and the next calloc of the same size takes it back zeroed.
// The sanitizer still sees each block as one live allocation of its exact
// size, so a read or write past its end is caught as before; a use after free
// shows as a use of poisoned memory; a double free aborts here.

#include "ReusedBlocks.h"

#include <sanitizer/asan_interface.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" void* __real_calloc(size_t count, size_t size);  // NOLINT(bugprone-reserved-identifier)
extern "C" void __real_free(void* block);                   // NOLINT(bugprone-reserved-identifier)

namespace {

constexpr size_t kLargeBlock = size_t{256} * 1024;
constexpr size_t kSlots = 8;

struct Slot {
    void* block = nullptr;
    size_t size = 0;
    bool inUse = false;
};

// libFuzzer's watchdog thread may allocate too.
std::mutex& guard() {
    static std::mutex mutex;
    return mutex;
}

std::array<Slot, kSlots>& slots() {
    static std::array<Slot, kSlots> all{};
    return all;
}

[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "\nReusedBlocks: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" void* __wrap_calloc(size_t count, size_t size) {  // NOLINT(bugprone-reserved-identifier)
    if (size != 0 && count > SIZE_MAX / size) {
        return __real_calloc(count, size);  // the allocator's own overflow answer
    }
    const size_t bytes = count * size;
    if (bytes < kLargeBlock) {
        return __real_calloc(count, size);
    }
    {
        const std::lock_guard<std::mutex> lock(guard());
        for (Slot& slot : slots()) {
            if (slot.block != nullptr && !slot.inUse && slot.size == bytes) {
                slot.inUse = true;
                ASAN_UNPOISON_MEMORY_REGION(slot.block, bytes);
                std::memset(slot.block, 0, bytes);
                return slot.block;
            }
        }
    }
    void* block = __real_calloc(count, size);
    if (block == nullptr) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(guard());
    for (Slot& slot : slots()) {
        if (slot.block == nullptr) {
            slot = Slot{block, bytes, true};
            return block;
        }
    }
    return block;  // every slot taken: this one goes back to the allocator when freed
}

extern "C" void __wrap_free(void* block) {  // NOLINT(bugprone-reserved-identifier)
    if (block == nullptr) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(guard());
        for (Slot& slot : slots()) {
            if (slot.block == block) {
                if (!slot.inUse) {
                    misuse("a large block freed twice");
                }
                slot.inUse = false;
                ASAN_POISON_MEMORY_REGION(block, slot.size);
                return;
            }
        }
    }
    __real_free(block);
}

namespace tessaril::fuzz {

int largeBlocksInUse() {
    const std::lock_guard<std::mutex> lock(guard());
    int inUse = 0;
    for (const Slot& slot : slots()) {
        inUse += slot.inUse ? 1 : 0;
    }
    return inUse;
}

}  // namespace tessaril::fuzz
