// SPDX-License-Identifier: Apache-2.0
#pragma once
// The POSIX (Linux) platform's facets, one file each, and what they share:
// the waits that an interruption ends, and the exclusive open of a port.
// NativePlatformPosix.cpp puts them together.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Platform.h"

namespace tessaril::posix {

// A clock that only goes forward, in milliseconds.
uint64_t monotonicMs();

enum class Wait { Ready, TimedOut, Interrupted, Woken, Failed };

// Waits up to `timeoutMs` (-1: no bound) for `events` on `fd`, or for the
// operator to stop the run. `revents` gets what the descriptor reported.
// With `wakeOnAny`, any interruption that comes during the wait ends it
// (Woken), even one that does not stop the run: a sleep lets its caller answer
// it at once. A stop asked before such a wait does not cut it short, so a
// caller that keeps sleeping once stopped (a parent waiting for its children)
// still sleeps.
Wait waitFor(int fd, short events, int timeoutMs, short& revents, bool wakeOnAny = false);
// The read end of the interruption handlers' self-pipe (-1 before
// watchInterruptions): a wait on it alone is a sleep that an interruption ends.
int wakeDescriptor();
// Installs the interruption handlers and their self-pipe.
void watchInterruptions();

// Opens a device for exclusive use: no one else, this tool included, gets it
// until it is closed. Returns the descriptor, or -1 with errno set.
int openExclusive(const std::string& device);
void closeExclusive(int fd);

// The serial port opens the devices the catalogue numbers.
std::unique_ptr<SerialPortFacet> makeSerialPort(PortCatalogueFacet& catalogue);
std::unique_ptr<PortCatalogueFacet> makePortCatalogue();
std::unique_ptr<ConsoleFacet> makeConsole();
std::unique_ptr<ClockFacet> makeClock();
std::unique_ptr<FilesFacet> makeFiles();
std::unique_ptr<ProcessesFacet> makeProcesses();

}  // namespace tessaril::posix
