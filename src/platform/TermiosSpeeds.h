// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one table of line rates a termios device is set to, for every POSIX piece
// that speaks to a serial line or plays its far end: the tool's port, the
// simulated unit's pseudo-terminal, the test peers.

#include <termios.h>

#include <cstdint>

namespace tessaril {

struct TermiosSpeed {
    uint32_t baud;
    speed_t code;
};

inline constexpr TermiosSpeed kTermiosSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1500000, B1500000},
    {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

// The speed code of `baud`; false when termios has none for it.
inline bool termiosSpeedOfBaud(uint32_t baud, speed_t& code) {
    for (const TermiosSpeed& entry : kTermiosSpeeds) {
        if (entry.baud == baud) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

// The baud number of a speed code; 0 for a code with no known rate.
inline uint32_t baudOfTermiosSpeed(speed_t code) {
    for (const TermiosSpeed& entry : kTermiosSpeeds) {
        if (entry.code == code) {
            return entry.baud;
        }
    }
    return 0;
}

}  // namespace tessaril
