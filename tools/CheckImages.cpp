// SPDX-License-Identifier: Apache-2.0
// TessarilCheckImages - refuses, when the tool is built, an image text that the
// tool would refuse at the unit.
//
// Usage: TessarilCheckImages FILE...
//
// Each file is read from disk and assembled as the tool assembles its embedded
// copy (assembleFlatImage): every record checked and placed in the 4 MB flat
// image area. The assembly prints its own message on the console (stdout); for
// every file that does not assemble this program then names, on stderr,
//   <file>:<line>: <reason>: <line text>
// Exit status: 0 when every file assembles, 1 when one does not or cannot be
// read, 2 without a file to check.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "IntelHex.h"
#include "StringOperations.h"
#include "TessarilFwUpgrade.h"

namespace {

// The longest record line the assembly takes: its line area
// (TessarilFwUpgrade_Assembly.cpp) holds 100 characters with the terminating NUL.
constexpr size_t kLongestRecord = 99;
constexpr size_t kRecordOverheadChars = 11;  // ":" + length, address, type, checksum

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

// Whether the tool's assembly takes `text`, given to it as the tool gives its
// working copies: writable, followed by zero bytes.
bool assembles(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.resize(text.size() + WORKING_COPY_PADDING, '\0');
    FlatImage image;
    return assembleFlatImage(copy.data(), image) == 1;
}

// Offsets just past each line of `text`: past its LF, or the end of the text
// for a last line without one. An empty text is one empty line.
std::vector<size_t> lineEnds(const std::string& text) {
    std::vector<size_t> ends;
    size_t start = 0;
    while (true) {
        const size_t lineFeed = text.find('\n', start);
        if (lineFeed == std::string::npos) {
            if (start < text.size() || ends.empty()) {
                ends.push_back(text.size());
            }
            return ends;
        }
        ends.push_back(lineFeed + 1);
        start = lineFeed + 1;
    }
}

// The 1-based number of the line that holds the record the assembly refuses.
// The assembly goes through the records in order and stops at the first it
// refuses, and a record never runs past its line's end; so the text cut after
// line k is refused exactly when k reaches that line. `text` must be refused.
size_t refusedLine(const std::string& text, const std::vector<size_t>& ends) {
    size_t low = 1;
    size_t high = ends.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (assembles(text.substr(0, ends[middle - 1]))) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Why one record line, ":" and what follows up to the next ":" or line break,
// is refused on its own; empty when it is not.
std::string recordFault(const std::string& record) {
    for (size_t i = 1; i < record.size(); ++i) {
        if (!is_hex_digit(record[i])) {
            return "character that is not a hexadecimal digit";
        }
    }
    if (record.size() > kLongestRecord) {
        return "record longer than " + std::to_string(kLongestRecord) + " characters";
    }
    if (intel_hex_line_is_valid(record.c_str()) != INTEL_HEX_STRING_OK) {
        const size_t promised = 2 * size_t{intel_hex_line_data_length(record.c_str())};
        return record.size() < promised + kRecordOverheadChars
                   ? "record shorter than its length byte says"
                   : "checksum does not match";
    }
    if (intel_hex_line_is_extended_linear_address_record(record.c_str()) != 0 &&
        intel_hex_line_data_length(record.c_str()) < 2) {
        return "extended linear address record without two data bytes";
    }
    return {};
}

// Why the assembly refuses line `number` of `text` (`begin` to `end`, line
// break included). The records the assembly reads from it start at each ":" of
// the line that another ":" does not follow at once, and, on the first line, at
// the start of a text that does not begin with ":".
std::string lineFault(const std::string& text, size_t number, size_t begin, size_t end) {
    if (text.find_first_not_of(':') == std::string::npos) {
        return "no record";  // nothing for the assembly to split into records
    }
    std::vector<size_t> starts;  // just past the ":" of each record
    const bool textBeforeFirstRecord = number == 1 && text.compare(0, 1, ":") != 0;
    if (textBeforeFirstRecord) {
        starts.push_back(0);
    }
    for (size_t at = text.find(':', begin); at < end; at = text.find(':', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] != ':') {
            starts.push_back(at + 1);
        }
    }
    for (const size_t start : starts) {
        const size_t stop = text.find_first_of(":\r\n", start);
        const std::string fault = recordFault(":" + text.substr(start, stop - start));
        if (!fault.empty()) {
            return start == 0 && textBeforeFirstRecord ? "text before the first record" : fault;
        }
    }
    // Every record is sound on its own: one lands outside the area.
    return "data record past the 4 MB image area";
}

std::string lineText(const std::string& text, size_t begin, size_t end) {
    std::string line = text.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

// Prints where and why the tool refuses `fileText`, which it refuses. The
// assembly reads the text as a string: up to its first NUL byte, if any.
void reportRefusal(const std::string& file, const std::string& fileText) {
    const std::string text = fileText.substr(0, fileText.find('\0'));
    const std::vector<size_t> ends = lineEnds(text);
    const size_t number = refusedLine(text, ends);
    const size_t begin = number == 1 ? 0 : ends[number - 2];
    const size_t end = ends[number - 1];
    std::cerr << file << ':' << number << ": " << lineFault(text, number, begin, end) << ": "
              << lineText(text, begin, end) << '\n';
}

bool readFile(const std::string& file, std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    text.clear();
    char block[65536];
    while (in.read(block, sizeof(block)) || in.gcount() > 0) {
        text.append(block, static_cast<size_t>(in.gcount()));
    }
    return !in.bad();
}

int checkImages(const std::vector<std::string>& files) {
    if (allocateSharedBuffers() == 0) {
        std::cerr << "TessarilCheckImages: no memory for the flat image area\n";
        return 1;
    }
    // First every file once, the assembly's messages on the console as the
    // tool would print them.
    std::vector<std::pair<std::string, std::string>> refused;
    bool unreadable = false;
    for (const std::string& file : files) {
        std::string text;
        if (!readFile(file, text)) {
            std::cerr << file << ": cannot be read\n";
            unreadable = true;
        } else if (!assembles(text)) {
            refused.emplace_back(file, std::move(text));
        }
    }
    // Finding the line assembles shorter texts that the assembly refuses too:
    // their messages would only repeat the ones already printed.
    if (!refused.empty()) {
        std::fflush(stdout);
        const bool quiet = std::freopen(kNullDevice, "w", stdout) != nullptr;
        for (const auto& [file, text] : refused) {
            if (quiet) {
                reportRefusal(file, text);
            } else {
                std::cerr << file << ": does not assemble\n";
            }
        }
    }
    releaseSharedBuffers();
    return unreadable || !refused.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: TessarilCheckImages FILE...\n";
        return 2;
    }
    try {
        return checkImages(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "TessarilCheckImages: " << error.what() << '\n';
        return 1;
    }
}
