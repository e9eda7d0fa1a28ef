// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where a target writes the files it rewrites for every input: TMPDIR when it
// is set, else /dev/shm where it is writable (memory: a rewrite on a disk's file
// system costs a journal update each time), else /tmp.

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tessaril::fuzz {

inline std::string scratchFolder() {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    if (tmp != nullptr && *tmp != '\0') {
        return tmp;
    }
    return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

}  // namespace tessaril::fuzz
