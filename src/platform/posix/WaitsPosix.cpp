// SPDX-License-Identifier: Apache-2.0
// The POSIX platform's waits: every wait of the tool polls its descriptor and
// the self-pipe of the interruption handlers, so a Ctrl-C ends it at once.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "platform/posix/PosixFacets.h"

namespace tessaril::posix {

namespace {

using Clock = std::chrono::steady_clock;

// The self-pipe of the interruption handlers: a byte in it wakes every wait of
// the tool, so a Ctrl-C never waits for a time-out to run out.
int gWakeRead = -1;
int gWakeWrite = -1;

// Puts a wake-up byte in the self-pipe; safe in a signal handler. A pipe too
// full to take it (it does not block) already holds bytes that wake every
// wait, so that byte is not needed; only a write cut short by another signal
// is tried again.
void wakeWaits() {
    const char byte = '!';
    while (::write(gWakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
}

void onInterruption(int signal) {
    const int saved = errno;
    if (signal == SIGTERM) {
        // A stop asked by the system or a supervisor, not by a key: no warning
        // and no second chance, even mid-transfer.
        noteTermination();
    } else {
        noteInterruption();
    }
    if (gWakeWrite >= 0) {
        wakeWaits();
    }
    errno = saved;
}

// Empties the self-pipe; true when the run is to stop.
bool interruptionArrived() {
    char bytes[64];
    while (gWakeRead >= 0 && ::read(gWakeRead, bytes, sizeof bytes) > 0) {
    }
    return stopRequested();
}

}  // namespace

uint64_t monotonicMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
}

int wakeDescriptor() {
    return gWakeRead;
}

Wait waitFor(int fd, short events, int timeoutMs, short& revents, bool wakeOnAny) {
    const uint64_t deadline =
        timeoutMs < 0 ? UINT64_MAX : monotonicMs() + static_cast<uint64_t>(timeoutMs);
    while (true) {
        if (!wakeOnAny && stopRequested()) {
            return Wait::Interrupted;
        }
        int waitMs = -1;
        if (deadline != UINT64_MAX) {
            const uint64_t now = monotonicMs();
            waitMs = now >= deadline
                         ? 0
                         : static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX));
        }
        pollfd pending[2] = {{fd, events, 0}, {gWakeRead, POLLIN, 0}};
        const int ready = ::poll(pending, 2, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Wait::Failed;
        }
        if ((pending[1].revents & POLLIN) != 0) {
            if (interruptionArrived()) {
                return Wait::Interrupted;
            }
            if (wakeOnAny) {
                return Wait::Woken;
            }
        }
        revents = pending[0].revents;
        if (revents != 0) {
            return Wait::Ready;
        }
        if (waitMs == 0) {
            return Wait::TimedOut;
        }
    }
}

void watchInterruptions() {
    if (gWakeRead < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            gWakeRead = ends[0];
            gWakeWrite = ends[1];
        }
    }
    struct sigaction action {};
    action.sa_handler = onInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked call returns and looks at the count
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A console that goes away (a closed terminal, a dropped session, a closed
    // pipe on standard output) must not end an update under way: its writes
    // simply fail from then on.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace tessaril::posix
