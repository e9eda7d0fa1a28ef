// SPDX-License-Identifier: Apache-2.0
#include "platform/PrintableText.h"

#include <cstdint>

namespace tessaril {

namespace {

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when
// the bytes there are no valid sequence (a stray continuation, a cut sequence,
// an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8Sequence(const std::string& text, size_t at, uint32_t& codePoint) {
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1FU;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0FU;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07U;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0U) != 0x80U) {
            return 0;
        }
        codePoint = (codePoint << 6U) | (byte(at + i) & 0x3FU);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    return codePoint < lowest || surrogate || codePoint > 0x10FFFF ? 0 : length;
}

// Code points that steer the display instead of showing a character: a C1
// control (0x9B is a CSI on terminals that take 8-bit controls), the
// bidirectional controls that reorder what is shown, the line separators.
bool controlsTheDisplay(uint32_t codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x061C || codePoint == 0x200E ||
           codePoint == 0x200F || (codePoint >= 0x2028 && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

// "\x1b" for a byte, "\u202e" for a code point: lower-case hex digits.
void appendEscape(std::string& shown, char kind, uint32_t value, int digits) {
    static const char kHex[] = "0123456789abcdef";
    shown.push_back('\\');
    shown.push_back(kind);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        shown.push_back(kHex[(value >> static_cast<unsigned>(shift)) & 0x0FU]);
    }
}

}  // namespace

std::string printableText(const std::string& text, size_t limit) {
    std::string shown;
    shown.reserve(text.size());
    size_t taken = 0;
    for (size_t at = 0; at < text.size() && taken < limit; ++taken) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            shown.push_back(static_cast<char>(byte));
            ++at;
            continue;
        }
        if (byte < 0x80) {
            switch (byte) {
                case '\t':
                    shown += "\\t";
                    break;
                case '\r':
                    shown += "\\r";
                    break;
                case '\n':
                    shown += "\\n";
                    break;
                default:
                    appendEscape(shown, 'x', byte, 2);
            }
            ++at;
            continue;
        }
        uint32_t codePoint = 0;
        const size_t length = utf8Sequence(text, at, codePoint);
        if (length == 0) {
            appendEscape(shown, 'x', byte, 2);
            ++at;
        } else if (controlsTheDisplay(codePoint)) {
            appendEscape(shown, 'u', codePoint, 4);
            at += length;
        } else {
            shown.append(text, at, length);
            at += length;
        }
    }
    return shown;
}

std::string printableLines(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    size_t from = 0;
    while (true) {
        // A line ends with LF or CR LF; a CR alone would write the rest of the
        // line over its start, and is shown.
        const size_t end = text.find('\n', from);
        const size_t last = end == std::string::npos ? text.size() : end;
        const bool crlf = end != std::string::npos && last > from && text[last - 1] == '\r';
        shown += printableText(text.substr(from, (crlf ? last - 1 : last) - from));
        if (end == std::string::npos) {
            break;
        }
        shown += crlf ? "\r\n" : "\n";
        from = end + 1;
    }
    return shown;
}

size_t firstInvalidUtf8(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        uint32_t codePoint = 0;
        const size_t length = utf8Sequence(text, at, codePoint);
        if (length == 0) {
            return at;
        }
        at += length;
    }
    return std::string::npos;
}

}  // namespace tessaril
