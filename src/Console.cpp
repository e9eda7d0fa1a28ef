/*
 * Formats each text in full in memory, then hands it to the platform in a single write.
 */
#include "Console.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/Platform.h"

void console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Measuring uses up an argument list, so it gets a copy and args stays fresh for the real
    // formatting.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed > 0) {
        // The extra byte holds the NUL, which is not written.
        std::vector<char> text(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        tessaril::platform().writeConsole(text.data(), static_cast<size_t>(needed));
    }
    va_end(args);
}

void console_print_line(const char* text) {
    const std::string line = std::string(text) + "\n";
    tessaril::platform().writeConsole(line.data(), line.size());
}
