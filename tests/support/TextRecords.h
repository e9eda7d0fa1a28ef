// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading back what the tool writes as text: its lines, and its CSV records.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tessaril::test {

// The lines of `text`, without their LF.
std::vector<std::string> linesOf(const std::string& text);

// Each line of `output` as the JSON object it is; throws, failing the test,
// on a line that is none.
std::vector<nlohmann::json> jsonLines(const std::string& output);

// The records of an RFC 4180 text: fields split by commas, records ended by
// CRLF, a field in double quotes holding commas, line ends and doubled quotes.
// None when the text breaks those rules (a bare quote, a record not ended by
// CRLF, a lone CR or LF outside quotes).
std::optional<std::vector<std::vector<std::string>>> parseCsv(const std::string& text);

}  // namespace tessaril::test
