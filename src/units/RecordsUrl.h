// SPDX-License-Identifier: Apache-2.0
#pragma once
// The database URL of --records (and of a database report source): no
// password ever rides in it, and a URL is shown only without one. libpq finds
// the password itself, in PGPASSFILE or ~/.pgpass.

#include <string>

namespace units {

// True for a postgresql:// or postgres:// URL (the scheme in any case).
bool isRecordsUrl(const std::string& text);

// True when `url` carries a password: in its user part
// ("postgresql://user:secret@host/db") or as a parameter ("?password=secret",
// or the client key's "sslpassword").
bool urlCarriesPassword(const std::string& url);

// `url` as it may be shown: its user part's password and every password
// parameter taken out, the rest as given.
std::string urlWithoutPassword(const std::string& url);

// `url` as libpq is given it: the scheme in lower case, as libpq knows it only
// so (any other case would be read as a database's name).
std::string clientUrl(const std::string& url);

// Whether this build has a PostgreSQL client (the Windows build has none yet).
bool recordsClientBuiltIn();

// What is wrong with `url` as the value of `option` ("--records"): not a
// postgresql:// or postgres:// URL, a password in it, or no client in this
// build; "" when nothing.
std::string recordsUrlProblem(const std::string& option, const std::string& url);

}  // namespace units
