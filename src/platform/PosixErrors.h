// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an errno from a serial device means for the tool, on POSIX systems.

#include "platform/SerialPortFacet.h"

namespace tessaril {

// A failed open or look at a port: missing, busy, refused, not a serial port...
PortError posixPortError(int error);
// A failed read, write, drain or setting on a port already open: there a
// device that is gone is a lost port.
PortError posixTransferError(int error);

}  // namespace tessaril
