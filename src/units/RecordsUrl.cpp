// SPDX-License-Identifier: Apache-2.0
// Passwords kept out of the records database's URL.

#include "units/RecordsUrl.h"

#include <algorithm>
#include <string>

namespace units {

namespace {

// Where the user part of the URL ends ('@'), or npos when it has none.
size_t userPartEnd(const std::string& url, size_t& start) {
    start = url.find("://");
    if (start == std::string::npos) {
        return std::string::npos;
    }
    start += 3;
    const size_t authorityEnd = url.find_first_of("/?", start);
    const size_t at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
    return at == std::string::npos || at < start ? std::string::npos : at;
}

// The [begin, end) of each "password=..." parameter of the query.
bool passwordParameter(const std::string& url, size_t from, size_t& begin, size_t& end) {
    const size_t query = url.find('?');
    if (query == std::string::npos) {
        return false;
    }
    for (size_t at = std::max(query + 1, from); at < url.size();) {
        const size_t next = url.find('&', at);
        const size_t stop = next == std::string::npos ? url.size() : next;
        if (url.compare(at, 9, "password=") == 0) {
            begin = at;
            end = stop;
            return true;
        }
        at = stop + 1;
    }
    return false;
}

}  // namespace

bool isRecordsUrl(const std::string& text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

bool urlCarriesPassword(const std::string& url) {
    size_t start = 0;
    const size_t at = userPartEnd(url, start);
    if (at != std::string::npos && url.find(':', start) < at) {
        return true;
    }
    size_t begin = 0;
    size_t end = 0;
    return passwordParameter(url, 0, begin, end);
}

std::string urlWithoutPassword(const std::string& url) {
    std::string shown = url;
    size_t start = 0;
    const size_t at = userPartEnd(shown, start);
    if (at != std::string::npos) {
        const size_t colon = shown.find(':', start);
        if (colon < at) {
            shown.erase(colon, at - colon);
        }
    }
    size_t begin = 0;
    size_t end = 0;
    while (passwordParameter(shown, 0, begin, end)) {
        // The parameter goes with the '&' before it, or the one after it.
        if (shown[begin - 1] == '&') {
            shown.erase(begin - 1, end - begin + 1);
        } else {
            shown.erase(begin, end < shown.size() ? end - begin + 1 : end - begin);
        }
    }
    if (!shown.empty() && shown.back() == '?') {
        shown.pop_back();
    }
    return shown;
}

}  // namespace units
