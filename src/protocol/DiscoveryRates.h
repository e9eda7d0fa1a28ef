// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the tool and the simulated unit agree on about the unit's console, and
// nothing else: the simulator includes this, never the tool's own headers.

// The rates discovery tries, in order: the unit's usual rate first.
inline constexpr int kDiscoveryBaudRates[] = {115200, 9600, 57600, 4800, 2400, 1200};
