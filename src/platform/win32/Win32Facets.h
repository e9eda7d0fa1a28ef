// SPDX-License-Identifier: Apache-2.0
#pragma once
// The Win32 platform's facets, one file each, and what they share: the names
// of the COM devices, the errors of an open, and the event that an
// interruption sets. NativePlatformWin32.cpp puts them together.
//
// Only the files of this folder include <windows.h>; everything above the seam
// stays free of it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/Platform.h"

namespace tessaril::win32 {

// Room for "\\.\COM" and up to 8 digits, as the serial module allows.
constexpr size_t kDeviceNameSize = 16;

// "\\.\COMn"; false when the number has no such name.
bool deviceName(int comNumber, char (&name)[kDeviceNameSize]);
HANDLE openDevice(const char* name);
PortError portErrorOf(DWORD error);
// The system's own words for an error code, without the trailing line end
// and full stop; "error N" when it has none.
std::string systemMessage(DWORD error);

// Set when the operator stops the run: every wait of the tool ends at once.
// Null until the console watches for interruptions.
HANDLE wakeEvent();

// A child's stops come through a semaphore it inherits, whose handle value
// this variable gives: one release, one interruption. A console's Ctrl-Break
// reaches no child without the parent's console, nor any child under Wine.
constexpr const char* kStopSemaphoreVariable = "TESSARIL_STOP_SEMAPHORE";

// The serial port waits out a draining queue on the clock.
std::unique_ptr<SerialPortFacet> makeSerialPort(ClockFacet& clock);
std::unique_ptr<PortCatalogueFacet> makePortCatalogue();
std::unique_ptr<ConsoleFacet> makeConsole();
std::unique_ptr<ClockFacet> makeClock();
std::unique_ptr<FilesFacet> makeFiles();
std::unique_ptr<ProcessesFacet> makeProcesses();

}  // namespace tessaril::win32
