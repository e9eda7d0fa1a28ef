// SPDX-License-Identifier: Apache-2.0
// The POSIX (Linux) platform: serial ports through termios, the terminal as
// console, child processes through posix_spawn; one file per facet beside this
// one, put together here.

#include "platform/ComposedPlatform.h"
#include "platform/posix/PosixFacets.h"

namespace tessaril {

namespace {

PlatformFacets posixFacets() {
    PlatformFacets facets;
    facets.clock = posix::makeClock();
    facets.console = posix::makeConsole();
    facets.portCatalogue = posix::makePortCatalogue();
    facets.serialPort = posix::makeSerialPort(*facets.portCatalogue);
    facets.files = posix::makeFiles();
    facets.processes = posix::makeProcesses();
    return facets;
}

}  // namespace

Platform& nativePlatform() {
    static ComposedPlatform instance(posixFacets());
    return instance;
}

}  // namespace tessaril
