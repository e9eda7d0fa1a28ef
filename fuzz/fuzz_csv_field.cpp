// SPDX-License-Identifier: Apache-2.0
// A station's CSV row (attemptCsvRow), read back by an RFC 4180 reader of its
// own: whatever a record's values are, the row is one record of exactly its
// columns, and each cell reads back as its value, the value's text for one
// that is not a string. The one change allowed: text that a spreadsheet
// would take for a formula (it starts with =, +, -, @, a tab or a CR) comes
// back with a leading ', so that no cell starts with a formula character but
// a number's (a negative number is a number to a spreadsheet, not a formula).
//
// The input: values separated by 0x1F, one column each ("c0", "c1", ...),
// then a column the record lacks, which must read back empty. A value that
// parses as JSON is that JSON value (a number, true, an array...); else it is
// a string of the bytes as they are, invalid UTF-8 included.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "units/AttemptRecords.h"

namespace {

using Json = units::Json;

constexpr char kValueSeparator = '\x1F';
constexpr const char* kAbsentColumn = "absent";

[[noreturn]] void broken(const char* invariant, const std::string& row) {
    std::fprintf(stderr, "\nInvariant broken: %s\nrow: ", invariant);
    for (const char c : row) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            std::fputc(byte, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", byte);
        }
    }
    std::fputc('\n', stderr);
    std::abort();
}

// One CRLF-ended record, RFC 4180: fields separated by commas; a field with a
// comma, a quote or a line break is quoted, its quotes doubled; an unquoted
// field holds none of them. Nothing when `row` is not exactly that.
std::optional<std::vector<std::string>> readRecord(const std::string& row) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (true) {
        std::string field;
        if (at < row.size() && row[at] == '"') {
            for (++at;; ++at) {
                if (at >= row.size()) {
                    return std::nullopt;  // a quote never closed
                }
                if (row[at] == '"') {
                    if (at + 1 < row.size() && row[at + 1] == '"') {
                        field += '"';
                        ++at;
                        continue;
                    }
                    ++at;
                    break;
                }
                field += row[at];
            }
        } else {
            for (; at < row.size() && row[at] != ',' && row[at] != '\r'; ++at) {
                if (row[at] == '"' || row[at] == '\n') {
                    return std::nullopt;
                }
                field += row[at];
            }
        }
        fields.push_back(std::move(field));
        if (at < row.size() && row[at] == ',') {
            ++at;
            continue;
        }
        // The record's end, and nothing after it.
        if (row.compare(at, std::string::npos, "\r\n") != 0) {
            return std::nullopt;
        }
        return fields;
    }
}

bool startsAsFormula(const std::string& text) {
    return !text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos;
}

// What a cell holding `value` reads back as.
std::string expectedCell(const Json& value) {
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        return startsAsFormula(text) ? "'" + text : text;
    }
    return value.is_null() ? std::string()
                           : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Json record = Json::object();
    std::vector<std::string> columns;
    std::vector<std::string> expected;
    std::vector<bool> numbers;
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find(kValueSeparator, start);
        if (end == std::string::npos) {
            end = input.size();
        }
        const std::string piece = input.substr(start, end - start);
        Json value = Json::parse(piece, nullptr, false);
        if (value.is_discarded()) {
            value = piece;
        }
        columns.push_back("c" + std::to_string(columns.size()));
        expected.push_back(expectedCell(value));
        numbers.push_back(value.is_number());
        record[columns.back()] = std::move(value);
        start = end + 1;
    }
    columns.emplace_back(kAbsentColumn);
    expected.emplace_back();
    numbers.push_back(false);

    const std::string row = units::attemptCsvRow(record, columns);
    const auto cells = readRecord(row);
    if (!cells) {
        broken("a row is one CRLF-ended RFC 4180 record", row);
    }
    if (cells->size() != columns.size()) {
        broken("a row has one cell per column", row);
    }
    for (size_t i = 0; i < cells->size(); ++i) {
        if (startsAsFormula((*cells)[i]) && !numbers[i]) {
            broken("no cell but a number's starts with a formula character (=, +, -, @, tab, CR)",
                   row);
        }
        if ((*cells)[i] != expected[i]) {
            broken("each cell reads back as its value (a formula's with a leading ')", row);
        }
    }
    return 0;
}
