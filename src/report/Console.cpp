// SPDX-License-Identifier: Apache-2.0
#include "report/Console.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/PrintableText.h"

namespace {

// Where the text goes: the platform's console, or whoever took it over.
ConsoleSink gSink = nullptr;

void writeText(const char* text, size_t length) {
    if (gSink != nullptr) {
        gSink(text, length);
    } else {
        tessaril::platform().writeConsole(text, length);
    }
}

}  // namespace

void console_set_sink(ConsoleSink sink) {
    gSink = sink;
}

void console_printf(const char* format, ...) {
    // Most texts fit a line-sized area; a longer one is formatted again whole.
    char line[256];
    va_list args;
    va_start(args, format);
    // clang-tidy's analyzer loses va_start here when it checks several files in
    // one run (alone it finds nothing).
    const int needed =
        std::vsnprintf(line, sizeof(line), format, args);  // NOLINT(clang-analyzer-valist.*)
    va_end(args);
    if (needed > 0 && static_cast<size_t>(needed) < sizeof(line)) {
        writeText(line, static_cast<size_t>(needed));
    } else if (needed > 0) {
        std::vector<char> text(static_cast<size_t>(needed) + 1);
        va_start(args, format);
        std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        writeText(text.data(), static_cast<size_t>(needed));
    }
}

std::string console_excerpt(const std::string& text, size_t limit) {
    return tessaril::printableText(text, limit);
}

void console_print_line(const char* text) {
    const std::string line = std::string(text) + "\n";
    writeText(line.data(), line.size());
}
