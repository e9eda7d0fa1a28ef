// SPDX-License-Identifier: Apache-2.0
#include "report/JsonLines.h"

#include "platform/Platform.h"
#include "report/EventNames.h"

namespace report {

// Builds one compact JSON object per event, the envelope's fields ahead of the event's own, and
// hands the finished line to the console in one call.
std::string jsonLine(const std::string& event, double t, const Json& fields,
                     const std::string& port) {
    Json line;
    line[kFieldEvent] = event;
    line[kFieldT] = t;
    if (!port.empty()) {
        line[kFieldPort] = port;
    }
    for (const auto& field : fields.items()) {
        if (field.key() != kFieldEvent && field.key() != kFieldT) {
            line[field.key()] = field.value();
        }
    }
    // The indent of -1 keeps the object on one line, and a line feed inside a string is written as
    // an escape.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void writeJsonLine(const std::string& event, double t, const Json& fields,
                   const std::string& port) {
    const std::string text = jsonLine(event, t, fields, port);
    tessaril::platform().writeConsole(text.data(), text.size());
}

}  // namespace report
