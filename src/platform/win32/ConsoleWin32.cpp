// SPDX-License-Identifier: Apache-2.0
// The Win32 console: the standard handles and the C runtime, and the console's
// control events (Ctrl-C, Ctrl-Break, the window closed).

#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win32/Win32Facets.h"

namespace tessaril::win32 {
namespace {

// Set when the operator stops the run: every wait of the tool ends at once.
HANDLE gWakeEvent = nullptr;
// The thread that runs the update, whose blocking calls the stop cancels.
HANDLE gMainThread = nullptr;

// Every interruption wakes a sleep, so a transfer can warn at once; only one
// that stops the run cancels what the run is blocked in.
void wake() {
    SetEvent(gWakeEvent);
    if (stopRequested()) {
        CancelSynchronousIo(gMainThread);
    }
}

void interrupt() {
    noteInterruption();
    wake();
}

// The stops the parent passes on, one per release of the semaphore.
DWORD WINAPI takeParentsStops(LPVOID semaphore) {
    while (WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0) {
        interrupt();
    }
    return 0;
}

// A child of the tool: its parent's stops come through the semaphore named in
// the environment. Taken out of it, so that a program this one starts does not
// take the handle's number for its own.
void watchParentsStops() {
    char value[32] = {};
    const DWORD length = GetEnvironmentVariableA(kStopSemaphoreVariable, value, sizeof value);
    if (length == 0 || length >= sizeof value) {
        return;
    }
    SetEnvironmentVariableA(kStopSemaphoreVariable, nullptr);
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0' || number == 0) {
        return;
    }
    const auto semaphore = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number));
    const HANDLE thread = CreateThread(nullptr, 0, takeParentsStops, semaphore, 0, nullptr);
    if (thread != nullptr) {
        CloseHandle(thread);
    }
}

BOOL WINAPI onConsoleControl(DWORD type) {
    const bool closing =
        type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !closing) {
        return FALSE;
    }
    if (!closing) {
        interrupt();
        return TRUE;
    }
    noteTermination();  // Windows ends the process soon: no second chance
    wake();
    // The process ends when this returns: leave the run time to release the
    // port and say where it stood.
    Sleep(5000);
    return TRUE;
}

class Win32Console final : public ConsoleFacet {
  public:
    Win32Console() {
        // Text mode would turn every "\r\n" of the tool's messages into "\r\r\n".
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
        // The console is not asked to emulate a terminal: it would then obey the
        // sequences in any text from outside too. The board's own sequences are
        // done through the console API (writeToConsole).
        output_ = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        console_ = output_ != nullptr && output_ != INVALID_HANDLE_VALUE &&
                   GetConsoleMode(output_, &mode) != FALSE;
    }

    void writeConsole(const char* text, size_t length) override {
        if (console_) {
            writeToConsole(text, length);
        } else {
            writeText(text, length);
        }
    }

    void writeConsoleError(const char* text, size_t length) override {
        writeConsoleStream(stderr, text, length, errorStreamFailure_);
    }

    std::string consoleErrorWriteFailure() override { return errorStreamFailure_; }

    bool consoleIsTerminal(ConsoleStream stream) override {
        // A console window is a character device; a pipe or a file is not.
        return _isatty(_fileno(stream == ConsoleStream::Error ? stderr : stdout)) != 0;
    }

    int consoleColumns() override {
        if (_isatty(_fileno(stdout)) == 0) {
            return 0;
        }
        // As on POSIX: a terminal that says it moves no cursor gets plain lines.
        const char* term = std::getenv("TERM");  // NOLINT(concurrency-mt-unsafe): read, never set
        if (term != nullptr && std::strcmp(term, "dumb") == 0) {
            return 0;
        }
        // The visible window, not the buffer, which is often far wider. A
        // character device that is no console window (Wine on a terminal)
        // tells nothing: the classic 80 columns.
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == FALSE) {
            return 80;
        }
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        return columns > 0 ? columns : 80;
    }

    bool readConsoleLine(std::string& line) override {
        // Byte by byte from the handle, past the C runtime's buffer: what follows
        // the line stays in the console or pipe, the exit prompt's key included.
        line.clear();
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        while (true) {
            char c = 0;
            DWORD got = 0;
            if (ReadFile(input, &c, 1, &got, nullptr) == FALSE || got == 0) {
                return !line.empty();
            }
            if (c == '\n') {
                break;
            }
            line.push_back(c);
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return true;
    }

    void waitForKey() override {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        if (input == nullptr || input == INVALID_HANDLE_VALUE) {
            return;
        }
        char key = 0;
        DWORD got = 0;
        switch (GetFileType(input)) {
            case FILE_TYPE_CHAR: {
                DWORD mode = 0;
                if (GetConsoleMode(input, &mode) == FALSE) {
                    return;
                }
                // A key, or the operator's stop: whichever comes first.
                const HANDLE waits[2] = {input, gWakeEvent};
                while (true) {
                    const DWORD which = WaitForMultipleObjects(gWakeEvent != nullptr ? 2 : 1, waits,
                                                               FALSE, INFINITE);
                    if (which != WAIT_OBJECT_0) {
                        return;
                    }
                    if (_kbhit() != 0) {
                        (void)_getch();
                        return;
                    }
                    // Mouse or focus events: discard them and wait on.
                    INPUT_RECORD record{};
                    DWORD taken = 0;
                    (void)ReadConsoleInputA(input, &record, 1, &taken);
                }
                // Another character device (NUL, a serial line) may never deliver.
                return;
            }
            case FILE_TYPE_PIPE: {
                // Take a key that is already waiting; an empty pipe would block.
                DWORD waiting = 0;
                if (PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr) != FALSE &&
                    waiting > 0) {
                    (void)ReadFile(input, &key, 1, &got, nullptr);
                }
                return;
            }
            case FILE_TYPE_DISK:
                // A file never blocks: one byte, or nothing at its end.
                (void)ReadFile(input, &key, 1, &got, nullptr);
                return;
            default:
                return;
        }
    }

    void watchInterruptions() override {
        if (gWakeEvent == nullptr) {
            gWakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // one wake per interruption
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                            &gMainThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
        }
        SetConsoleCtrlHandler(onConsoleControl, TRUE);
        if (!watchingParent_) {
            watchingParent_ = true;
            watchParentsStops();
        }
    }

  private:
    static void writeText(const char* text, size_t length) {
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
    }

    // Several units and a station redraw their lines in place with two VT
    // sequences, cursor up (ESC [ n A) and erase to the line's end (ESC [ K).
    // A console that is no terminal emulator (Windows before 10, Wine) would
    // print them as text; the console API moves and erases on every console.
    // Any other escape byte is written as it is.
    void writeToConsole(const char* text, size_t length) {
        size_t from = 0;
        for (size_t at = 0; at < length; ++at) {
            if (text[at] != '\x1b' || at + 1 == length || text[at + 1] != '[') {
                continue;
            }
            size_t end = at + 2;
            DWORD count = 0;
            while (end < length && text[end] >= '0' && text[end] <= '9') {
                count = std::min<DWORD>(count * 10 + static_cast<DWORD>(text[end] - '0'), 0x7fff);
                ++end;
            }
            if (end == length || (text[end] != 'A' && (text[end] != 'K' || count != 0))) {
                continue;
            }
            writeText(text + from, at - from);
            if (text[end] == 'A') {
                cursorUp(std::max<DWORD>(count, 1));
            } else {
                eraseToLineEnd();
            }
            from = end + 1;
            at = end;
        }
        writeText(text + from, length - from);
    }

    // As a terminal does: no further up than the window's top line.
    void cursorUp(DWORD lines) const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (GetConsoleScreenBufferInfo(output_, &info) == FALSE) {
            return;
        }
        COORD cursor = info.dwCursorPosition;
        const LONG top = info.srWindow.Top;
        cursor.Y = static_cast<SHORT>(std::max<LONG>(top, cursor.Y - static_cast<LONG>(lines)));
        SetConsoleCursorPosition(output_, cursor);
    }

    void eraseToLineEnd() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (GetConsoleScreenBufferInfo(output_, &info) == FALSE ||
            info.dwCursorPosition.X >= info.dwSize.X) {
            return;
        }
        const auto cells = static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X);
        DWORD done = 0;
        FillConsoleOutputCharacterA(output_, ' ', cells, info.dwCursorPosition, &done);
        FillConsoleOutputAttribute(output_, info.wAttributes, cells, info.dwCursorPosition, &done);
    }

    HANDLE output_ = nullptr;
    bool watchingParent_ = false;
    bool console_ = false;  // standard output is a console, not a pipe or a file
    std::string errorStreamFailure_;
};

}  // namespace

HANDLE wakeEvent() {
    return gWakeEvent;
}

std::unique_ptr<ConsoleFacet> makeConsole() {
    return std::make_unique<Win32Console>();
}

}  // namespace tessaril::win32
