// SPDX-License-Identifier: Apache-2.0
#pragma once
// Text that came from outside (an adapter's USB strings, a unit's replies, a
// child's events) as a terminal, a board or a log may show it: it can move no
// cursor, clear no screen, set no title and hide nothing. Printable ASCII and
// printable UTF-8 stay as they are, so that every reply a real unit gives is
// shown byte for byte; everything else is shown by its value.

#include <cstddef>
#include <string>

namespace tessaril {

// `text` made printable: a tab, CR and LF as "\t", "\r" and "\n"; another
// control character, DEL, and each byte that is not part of valid UTF-8 as
// "\xHH" (so ESC is "\x1b"); a code point that controls the display rather
// than showing a character (C1 controls, the bidirectional controls, the line
// and paragraph separators) as "\uHHHH". At most the first `limit`
// characters of `text` are taken (a character: one code point, or one byte
// that is none).
std::string printableText(const std::string& text, size_t limit = static_cast<size_t>(-1));

// As printableText, but CR and LF stay as they are: for a reply printed whole
// on its own lines, whose line ends are the unit's.
std::string printableLines(const std::string& text);

// Where the first byte of `text` that is no part of valid UTF-8 is;
// std::string::npos when all of it is valid.
size_t firstInvalidUtf8(const std::string& text);

}  // namespace tessaril
