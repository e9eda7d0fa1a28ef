// SPDX-License-Identifier: Apache-2.0
#pragma once
// Console output in the tool's own formats. Everything goes through the
// platform, so the texts reach the screen at once and tests can capture them;
// during a run the run's reporter takes the text over (it sends it to standard
// error when standard output carries the --json events).

#include <cstdarg>
#include <cstddef>
#include <string>

// Who takes the console text instead of the platform's console; nullptr gives
// it back to the platform.
using ConsoleSink = void (*)(const char* text, size_t length);
void console_set_sink(ConsoleSink sink);

void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints `text` and then one LF: what the tool's messages call "a line".
void console_print_line(const char* text);
// Text from outside (the unit, the operator) as a message may show it: the
// first `limit` characters, made printable (tessaril::printableText).
std::string console_excerpt(const std::string& text, size_t limit = 40);
