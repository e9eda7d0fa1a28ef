// SPDX-License-Identifier: Apache-2.0
#pragma once
// The serial trace (--trace FILE): every byte exchanged with the unit, in order,
// with its time since the trace began, its direction and the rate in force; the
// port's opening, settings, draining, failures and closing. Image bytes appear as
// data pieces (offset, length, running checksum), not as bytes. Each line is
// flushed as it is written, so the trace of a run that hung or was stopped is
// complete up to that point. docs/trace.md describes the format.
//
// A trace file that cannot be written ends the trace silently: the run never
// fails because of its trace.

#include <cstdint>
#include <string>

#include "report/ComPortObserver.h"

// Starts a trace in `path` (created, or emptied); time 0 is now. False when the
// file cannot be opened, or is no regular file (a FIFO, a device, a folder); no
// trace is on then, and `reason` says why in a few words, with the system's
// own when it gave any ("the file cannot be written: No space left on device").
// `writeRefused`, when given, is set when the system refused the file (not
// when the path names what no trace can be).
bool Trace_Open(const std::string& path, std::string* reason = nullptr,
                bool* writeRefused = nullptr);
// Ends the trace, and forgets a failure to write it; nothing else happens
// when none is on.
void Trace_Close();
bool Trace_IsOn();
// True when the trace under way ended because its file could not be written;
// Trace_Close, which comes after the run's result, forgets it.
bool Trace_WriteFailed();
// Why it could not, in the system's words; empty when it could.
std::string Trace_WriteFailure();

// A free line, e.g. the step the run is at.
void Trace_Note(const std::string& text);

// Between these, writes are traced as data pieces: offset from the first byte
// after Trace_BeginData, length, and the image checksum (0 minus the sum of the
// bytes, modulo 2^32) of everything since Trace_BeginData. Nested pairs count
// as one: only the outermost one starts and ends the pieces.
void Trace_BeginData();
void Trace_EndData();

// Data pieces for as long as it lives.
class TraceDataPieces {
  public:
    TraceDataPieces() { Trace_BeginData(); }
    ~TraceDataPieces() { Trace_EndData(); }
    TraceDataPieces(const TraceDataPieces&) = delete;
    TraceDataPieces& operator=(const TraceDataPieces&) = delete;
};

// The trace as the serial port's watcher: the run installs it
// (ComPortAPI_SetObserver) while a trace is on. It writes nothing while none is.
ComPortObserver& Trace_PortObserver();
