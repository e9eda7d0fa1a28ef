// SPDX-License-Identifier: Apache-2.0
#pragma once
// The console: the tool's text out, the operator's lines and keys in, and the
// operator's interruptions (Ctrl-C and its kin).

#include <cstddef>
#include <cstdio>
#include <string>

namespace tessaril {

enum class ConsoleStream { Output, Error };

class ConsoleFacet {
  public:
    virtual ~ConsoleFacet() = default;

    // Text appears on screen at once, even without a line end. The output
    // stream carries the tool's messages, or its events when a machine reads
    // them; the error stream then carries the messages.
    virtual void writeConsole(const char* text, size_t length) = 0;
    virtual void writeConsoleError(const char* text, size_t length) = 0;
    // True when `stream` is a terminal a person watches, not a pipe or a file.
    virtual bool consoleIsTerminal(ConsoleStream stream) = 0;
    // The width in columns of the terminal the output stream shows on, asked
    // anew at each call (the window may be resized); 0 when it is no terminal,
    // or one that cannot move its cursor (TERM=dumb): lines cannot be redrawn
    // in place there.
    virtual int consoleColumns() = 0;
    // Why a write to the error stream failed, the first time one did (a log
    // file on a disk that filled up); empty while every write went through.
    virtual std::string consoleErrorWriteFailure() = 0;
    // One line of operator input without its line end; false at end of input.
    virtual bool readConsoleLine(std::string& line) = 0;
    // One key press without echo. Never blocks when there is no terminal.
    virtual void waitForKey() = 0;

    // From now on Ctrl-C and its kin are counted (noteInterruption) instead of
    // ending the process, and a lost console no longer ends it either.
    virtual void watchInterruptions() = 0;
};

// For the platforms' consoles: writes `text` to `stream` and flushes it; on a
// failure the system's words for it go to `firstFailure` unless it holds some.
void writeConsoleStream(std::FILE* stream, const char* text, size_t length,
                        std::string& firstFailure);

}  // namespace tessaril
