// SPDX-License-Identifier: Apache-2.0
#pragma once
// A records database's URL (postgresql://...): a password never rides in one;
// libpq finds it in ~/.pgpass or PGPASSFILE.

#include <string>

namespace units {

// True for a postgresql:// or postgres:// URL.
bool isRecordsUrl(const std::string& text);
// True when the URL carries a password: in its user part (user:secret@) or
// as a parameter (password=).
bool urlCarriesPassword(const std::string& url);
// The URL as it may be shown: any password taken out.
std::string urlWithoutPassword(const std::string& url);

}  // namespace units
