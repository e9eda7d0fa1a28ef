// SPDX-License-Identifier: Apache-2.0
#pragma once
// A listening socket that has its port to itself, whoever made it (the board's
// HTTP library hands over its socket as a number).

#include <cstdint>

namespace tessaril {

// On POSIX, SO_REUSEADDR alone: a server restarted at once finds its port free
// although connections of the last one still linger, and a second server on
// the port is refused (SO_REUSEPORT, which the library asks for, would let it
// share the port unseen). On Windows, SO_EXCLUSIVEADDRUSE.
void listenAlone(std::uintptr_t socket);

}  // namespace tessaril
