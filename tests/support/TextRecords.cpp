// SPDX-License-Identifier: Apache-2.0
#include "TextRecords.h"

#include <sstream>

namespace tessaril::test {

// Splits text into lines, JSON events and CSV records. jsonLines builds on linesOf; parseCsv walks
// the text once by index, collecting characters into a field, fields into a record and records
// into the result, and gives up at the first broken rule.
std::vector<nlohmann::json> jsonLines(const std::string& output) {
    std::vector<nlohmann::json> events;
    for (const std::string& line : linesOf(output)) {
        events.push_back(nlohmann::json::parse(line));
    }
    return events;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final LF adds no empty line after it, but an empty line in the middle is kept, and
    // jsonLines would throw on it.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::optional<std::vector<std::vector<std::string>>> parseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"' && field.empty()) {
            // A quoted field: up to the quote not doubled.
            for (++i;; ++i) {
                if (i >= text.size()) {
                    return std::nullopt;
                }
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        // A doubled quote stands for one: "a""b" gives a"b.
                        field += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i];
            }
            if (i < text.size() && text[i] != ',' && text[i] != '\r') {
                return std::nullopt;  // something after the closing quote
            }
            // The field is not stored yet; the comma or CRLF that follows does that.
            continue;
        }
        if (text[i] == ',') {
            record.push_back(field);
            field.clear();
            ++i;
        } else if (text.compare(i, 2, "\r\n") == 0) {
            // For a,b and CRLF, the comma stored a and this stores b, the field no comma follows.
            record.push_back(field);
            field.clear();
            records.push_back(record);
            record.clear();
            i += 2;
        } else if (text[i] == '"' || text[i] == '\r' || text[i] == '\n') {
            // A quote gets here only when the field already has text, as in a"b.
            return std::nullopt;
        } else {
            field += text[i++];
        }
    }
    if (!field.empty() || !record.empty()) {
        return std::nullopt;  // the last record was cut short
    }
    return records;
}

}  // namespace tessaril::test
