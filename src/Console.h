#pragma once
// Console output in the tool's own formats. Everything goes through the run's
// reporter to the platform, so the texts reach the screen at once (or standard
// error, when standard output carries the --json events) and tests can capture
// them.

#include <cstdarg>
#include <cstddef>
#include <string>

void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints `text` and then one LF: what the tool's messages call "a line".
void console_print_line(const char* text);
// Text from outside (the unit, the operator) as a message may show it: the
// first `limit` characters, each control character shown as "?".
std::string console_excerpt(const std::string& text, size_t limit = 40);
