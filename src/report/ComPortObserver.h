// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the serial port did, told to whoever watches it (the serial trace). The
// serial module knows only this interface; the run installs the watcher, so the
// port never depends on what is done with its events.

#include <cstdint>

#include "platform/Platform.h"

class ComPortObserver {
  public:
    ComPortObserver() = default;
    virtual ~ComPortObserver() = default;
    ComPortObserver(const ComPortObserver&) = delete;
    ComPortObserver& operator=(const ComPortObserver&) = delete;

    // The records that the next open applies, or that the open port has, as
    // they stand after every change (once at installation too): the rate and
    // read time-out in force for every event that follows.
    virtual void settingsStored(const ComPortDcb& dcb, const ComPortTimeouts& timeouts) = 0;
    // An open of `comNumber` (discovery's test open when `testOpen`) and its
    // result; `cause` when it failed.
    virtual void opened(int comNumber, bool testOpen, bool opened, tessaril::PortError cause) = 0;
    // The stored records as `operation` ("configure" at an open, "set"
    // afterwards) applied them, or failed to.
    virtual void settingsApplied(const char* operation, bool applied,
                                 tessaril::PortError cause) = 0;
    virtual void purged(bool done) = 0;
    virtual void dtrRaised(bool done) = 0;
    // Times are the platform clock's, taken when the operation began.
    virtual void read(uint64_t startMs, const void* bytes, uint32_t count) = 0;
    virtual void written(uint64_t startMs, const void* bytes, uint32_t count, uint32_t written) = 0;
    virtual void drained(uint64_t startMs, bool drained) = 0;
    // A failed `operation` ("open", "read", ...), and why.
    virtual void failed(const char* operation, tessaril::PortError cause) = 0;
    // `operation` was asked of a port that is not open.
    virtual void refusedNotOpen(const char* operation) = 0;
    virtual void closed(int comNumber) = 0;
};
