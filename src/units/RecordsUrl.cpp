// SPDX-License-Identifier: Apache-2.0
// The database URL: a password found as libpq itself would find it, and taken
// out of every URL that is shown.

#include "units/RecordsUrl.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#ifdef TESSARIL_WITH_POSTGRESQL
#include <libpq-fe.h>
#endif

namespace units {

namespace {

const char* const kSchemes[] = {"postgresql://", "postgres://"};

// The length of the scheme `url` starts with; 0 when none of ours.
size_t schemeLength(const std::string& url) {
    for (const char* scheme : kSchemes) {
        const std::string prefix = scheme;
        if (url.size() >= prefix.size()) {
            bool same = true;
            for (size_t i = 0; i < prefix.size() && same; ++i) {
                same = std::tolower(static_cast<unsigned char>(url[i])) == prefix[i];
            }
            if (same) {
                return prefix.size();
            }
        }
    }
    return 0;
}

// `text` with its %XX escapes decoded, as libpq decodes a URL's parts.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Where a URL's parts are: the user part ends at `at` (npos: none), the
// parameters start after `query` (npos: none).
struct UrlParts {
    size_t start = 0;
    size_t at = std::string::npos;
    size_t query = std::string::npos;
};

UrlParts partsOf(const std::string& url) {
    UrlParts parts;
    parts.start = schemeLength(url);
    // libpq's reading: the user part runs to the first '@' before any '/',
    // a '?' in it included ("user:pa?ss@host"). An unescaped '@' in a
    // password is taken too: the last '@' before the host's '/' or '?'.
    const size_t path = std::min(url.find('/', parts.start), url.size());
    const size_t first = url.find('@', parts.start);
    if (first < path) {
        const size_t hostEnd = std::min(path, url.find('?', first));
        parts.at = url.rfind('@', hostEnd - 1);
    }
    parts.query = url.find('?', parts.at == std::string::npos ? parts.start : parts.at + 1);
    return parts;
}

// "password", and "sslpassword" (the client key's): secrets both.
bool isPasswordParameter(const std::string& parameter) {
    const std::string key = percentDecoded(parameter.substr(0, parameter.find('=')));
    return key == "password" || key == "sslpassword";
}

// The parameters after `query`, split at '&'.
std::vector<std::string> parametersOf(const std::string& url, size_t query) {
    std::vector<std::string> parameters;
    if (query == std::string::npos) {
        return parameters;
    }
    for (size_t from = query + 1;;) {
        const size_t amp = url.find('&', from);
        parameters.push_back(url.substr(from, amp == std::string::npos ? amp : amp - from));
        if (amp == std::string::npos) {
            return parameters;
        }
        from = amp + 1;
    }
}

bool textCarriesPassword(const std::string& url) {
    const UrlParts parts = partsOf(url);
    if (parts.at != std::string::npos && url.find(':', parts.start) < parts.at) {  // "user:secret@"
        return true;
    }
    for (const std::string& parameter : parametersOf(url, parts.query)) {
        if (isPasswordParameter(parameter)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool urlCarriesPassword(const std::string& url) {
    if (textCarriesPassword(url)) {
        return true;
    }
#ifdef TESSARIL_WITH_POSTGRESQL
    // libpq's own reading, whatever form the URL takes.
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(clientUrl(url).c_str(), &error);
    PQfreemem(error);
    bool found = false;
    for (const PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr;
         ++option) {
        const std::string keyword = option->keyword;
        found = found ||
                ((keyword == "password" || keyword == "sslpassword") && option->val != nullptr);
    }
    PQconninfoFree(options);
    return found;
#else
    return false;
#endif
}

std::string urlWithoutPassword(const std::string& url) {
    const UrlParts parts = partsOf(url);
    std::string shown = url.substr(0, parts.query);
    if (parts.at != std::string::npos) {
        const size_t colon = url.find(':', parts.start);
        shown = url.substr(0, colon < parts.at ? colon : parts.at) +
                url.substr(parts.at, parts.query == std::string::npos ? std::string::npos
                                                                      : parts.query - parts.at);
    }
    if (parts.query == std::string::npos) {
        return shown;
    }
    std::string kept;
    for (const std::string& parameter : parametersOf(url, parts.query)) {
        if (!isPasswordParameter(parameter)) {
            kept += (kept.empty() ? "" : "&") + parameter;
        }
    }
    return shown + (kept.empty() ? "" : "?" + kept);
}

std::string clientUrl(const std::string& url) {
    std::string lowered = url;
    const size_t scheme = schemeLength(url);
    std::transform(lowered.begin(), lowered.begin() + static_cast<std::ptrdiff_t>(scheme),
                   lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

bool recordsClientBuiltIn() {
#ifdef TESSARIL_WITH_POSTGRESQL
    return true;
#else
    return false;
#endif
}

bool isRecordsUrl(const std::string& text) {
    return schemeLength(text) != 0;
}

std::string recordsUrlProblem(const std::string& option, const std::string& url) {
    if (!recordsClientBuiltIn()) {
        return option + ": this build has no PostgreSQL client; " + option +
               " is Linux-only for now";
    }
    if (schemeLength(url) == 0) {
        return option + " takes a database URL, postgresql://[user@]host[:port]/database " +
               "(or postgres://...)";
    }
    if (urlCarriesPassword(url)) {
        return option + ": the URL carries a password; leave it out and put it in ~/.pgpass " +
               "(or the file PGPASSFILE names), where libpq finds it";
    }
    return "";
}

}  // namespace units
