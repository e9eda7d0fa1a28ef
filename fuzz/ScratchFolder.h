// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where a target keeps the files it rewrites for every input: TMPDIR when it
// is set, else /dev/shm where it is writable (memory: a rewrite on a disk's file
// system costs a journal update each time), else /tmp. Each process names its
// own after its process id and removes it at exit; one that died on a finding
// leaves its own behind, which the next run of any target removes.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tessaril::fuzz {

inline std::string scratchFolder() {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    if (tmp != nullptr && *tmp != '\0') {
        return tmp;
    }
    return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

// "<folder>/<stem>-<pid><suffix>", after removing every "<stem>-<pid>..." there
// whose process has ended.
inline std::string scratchPath(const std::string& stem, const std::string& suffix = "") {
    namespace fs = std::filesystem;
    const std::string folder = scratchFolder();
    const std::string prefix = stem + "-";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (end == name.c_str() + prefix.size() || pid <= 0) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
    return folder + "/" + prefix + std::to_string(::getpid()) + suffix;
}

}  // namespace tessaril::fuzz
