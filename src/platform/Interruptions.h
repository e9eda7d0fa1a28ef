// SPDX-License-Identifier: Apache-2.0
#pragma once
// Interruptions by the operator (Ctrl-C, Ctrl-Break, the console closed,
// SIGINT, SIGTERM), counted by the platform's handlers. A run stops at the first
// one, except while a transfer is under way: stopping then leaves the unit with
// a partial image, so only a second one stops it.

namespace tessaril {

void noteInterruption();  // safe in a signal handler
// A supervisor's stop (SIGTERM, the console closed): counts as two
// interruptions, so it stops even a transfer, and is told apart from the
// operator's keys so that it is passed on as a stop.
void noteTermination();  // safe in a signal handler
bool terminationRequested();
int interruptionCount();
void setTransferUnderWay(bool underWay);
bool stopRequested();
void resetInterruptions();

}  // namespace tessaril
