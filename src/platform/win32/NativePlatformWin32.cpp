// SPDX-License-Identifier: Apache-2.0
// The Win32 platform: serial ports through the communications API of kernel32,
// the console through the standard handles and the C runtime, child processes
// through CreateProcess; one file per facet beside this one, put together here.

#include "platform/ComposedPlatform.h"
#include "platform/win32/Win32Facets.h"

namespace tessaril {

namespace {

PlatformFacets win32Facets() {
    PlatformFacets facets;
    facets.clock = win32::makeClock();
    facets.console = win32::makeConsole();
    facets.portCatalogue = win32::makePortCatalogue();
    facets.serialPort = win32::makeSerialPort(*facets.clock);
    facets.files = win32::makeFiles();
    facets.processes = win32::makeProcesses();
    return facets;
}

}  // namespace

Platform& nativePlatform() {
    static ComposedPlatform instance(win32Facets());
    return instance;
}

}  // namespace tessaril
