// SPDX-License-Identifier: Apache-2.0
// TessarilFwUpgrade: updates the programmable logic and the firmware of a
// 6G-SDI extender unit over a serial port.

#include "cli/CommandLine.h"

int main(int argc, char** argv) {
    return runCommandLine(argc, argv);
}
