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

#include "platform/Platform.h"

// Starts a trace in `path` (created, or emptied); time 0 is now. False when the
// file cannot be opened (no trace is on then).
bool Trace_Open(const std::string& path);
// Ends the trace; nothing happens when none is on.
void Trace_Close();
bool Trace_IsOn();
// True when the last trace ended because its file could not be written.
bool Trace_WriteFailed();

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

// --- Hooks of the serial module (ComPortAPI.cpp) --------------------------------------------
// Each costs one flag test while no trace is on.

namespace trace_detail {
extern bool gTraceOn;
uint64_t elapsedMs();
void portOpen(int comNumber, bool testOpen, bool opened, tessaril::PortError cause);
void portSettings(const char* operation, bool applied, tessaril::PortError cause);
void portPurge(bool done);
void portDtr(bool done);
void portRead(uint64_t startMs, const void* bytes, uint32_t count);
void portWrite(uint64_t startMs, const void* bytes, uint32_t count, uint32_t written);
void portDrain(uint64_t startMs, bool drained);
void portFailure(const char* operation, tessaril::PortError cause);
void portNotOpen(const char* operation);
void portClose(int comNumber);
}  // namespace trace_detail

// The trace's clock, taken before an operation whose duration is traced; 0
// while no trace is on.
inline uint64_t Trace_StartMs() {
    return trace_detail::gTraceOn ? trace_detail::elapsedMs() : 0;
}
// An open (the discovery's test open when `testOpen`), its device, and its
// result; `cause` when it failed.
inline void Trace_PortOpen(int comNumber, bool testOpen, bool opened, tessaril::PortError cause) {
    if (trace_detail::gTraceOn) {
        trace_detail::portOpen(comNumber, testOpen, opened, cause);
    }
}
// The line settings and time-outs in force (g_dcb, g_cto) as `operation`
// ("configure" at an open, "set" afterwards) applied them, or failed to.
inline void Trace_PortSettings(const char* operation, bool applied, tessaril::PortError cause) {
    if (trace_detail::gTraceOn) {
        trace_detail::portSettings(operation, applied, cause);
    }
}
inline void Trace_PortPurge(bool done) {
    if (trace_detail::gTraceOn) {
        trace_detail::portPurge(done);
    }
}
inline void Trace_PortDtr(bool done) {
    if (trace_detail::gTraceOn) {
        trace_detail::portDtr(done);
    }
}
// A read that began at `startMs` and brought `count` bytes (0: an empty read).
inline void Trace_PortRead(uint64_t startMs, const void* bytes, uint32_t count) {
    if (trace_detail::gTraceOn) {
        trace_detail::portRead(startMs, bytes, count);
    }
}
// A write of `count` bytes that began at `startMs`, of which `written` were taken.
inline void Trace_PortWrite(uint64_t startMs, const void* bytes, uint32_t count, uint32_t written) {
    if (trace_detail::gTraceOn) {
        trace_detail::portWrite(startMs, bytes, count, written);
    }
}
inline void Trace_PortDrain(uint64_t startMs, bool drained) {
    if (trace_detail::gTraceOn) {
        trace_detail::portDrain(startMs, drained);
    }
}
// A failed `operation` ("open", "read", ...), and why.
inline void Trace_PortFailure(const char* operation, tessaril::PortError cause) {
    if (trace_detail::gTraceOn) {
        trace_detail::portFailure(operation, cause);
    }
}
// `operation` was asked of a port that is not open.
inline void Trace_PortNotOpen(const char* operation) {
    if (trace_detail::gTraceOn) {
        trace_detail::portNotOpen(operation);
    }
}
inline void Trace_PortClose(int comNumber) {
    if (trace_detail::gTraceOn) {
        trace_detail::portClose(comNumber);
    }
}
