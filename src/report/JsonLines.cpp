// SPDX-License-Identifier: Apache-2.0
#include "report/JsonLines.h"

#include "platform/Platform.h"

namespace report {

std::string jsonLine(const std::string& event, double t, const Json& fields,
                     const std::string& port) {
    Json line;
    line["event"] = event;
    line["t"] = t;
    if (!port.empty()) {
        line["port"] = port;
    }
    for (const auto& field : fields.items()) {
        if (field.key() != "event" && field.key() != "t") {
            line[field.key()] = field.value();
        }
    }
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void writeJsonLine(const std::string& event, double t, const Json& fields,
                   const std::string& port) {
    const std::string text = jsonLine(event, t, fields, port);
    tessaril::platform().writeConsole(text.data(), text.size());
}

}  // namespace report
