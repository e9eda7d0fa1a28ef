// SPDX-License-Identifier: Apache-2.0
#pragma once
// The JSON Lines envelope of every event the tool writes: one object per line,
// "event" and "t" (seconds since the run began) first, then the event's fields.
// Text from the unit may be any bytes: what is not UTF-8 is replaced, so a line
// never breaks. docs/json-events.md describes the events.

#include <string>

#include <nlohmann/json.hpp>

namespace report {

using Json = nlohmann::ordered_json;

// The line, with its LF. A "port" names the unit the event belongs to (in a
// several-unit run) and comes right after "t". Fields named "event" or "t" in
// `fields` are left out: the envelope has its own.
std::string jsonLine(const std::string& event, double t, const Json& fields,
                     const std::string& port = "");

// Writes the line on standard output.
void writeJsonLine(const std::string& event, double t, const Json& fields,
                   const std::string& port = "");

}  // namespace report
