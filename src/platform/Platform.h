// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one seam between the tool and the machine it runs on, in facets: the
// serial port, the port catalogue, the console, the clock, files, processes.
// Everything above it is plain, portable logic; the implementations (Win32 and
// POSIX, one file per facet, in win32/ and posix/; in-memory for tests) live
// beside this file. A fake derives from InertPlatform and answers only the
// facets it scripts.

#include "platform/ClockFacet.h"
#include "platform/ConsoleFacet.h"
#include "platform/FilesFacet.h"
#include "platform/Interruptions.h"
#include "platform/PortCatalogueFacet.h"
#include "platform/ProcessesFacet.h"
#include "platform/SerialPortFacet.h"

namespace tessaril {

// One machine: every facet in one object, so that a call site names the call
// alone (platform().openPort(...)).
class Platform : public SerialPortFacet,
                 public PortCatalogueFacet,
                 public ConsoleFacet,
                 public ClockFacet,
                 public FilesFacet,
                 public ProcessesFacet {};

// The platform in use; the native one unless a test installed another.
Platform& platform();
void installPlatform(Platform* replacement);  // nullptr restores the native one

// The platform the tool runs on natively (Win32 or POSIX); defined per platform.
Platform& nativePlatform();

}  // namespace tessaril
