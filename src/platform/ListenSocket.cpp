// SPDX-License-Identifier: Apache-2.0
#include "platform/ListenSocket.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace tessaril {

// Sets one option on the socket behind the number, chosen by system; it belongs before bind, which
// is when the option takes effect.
void listenAlone(std::uintptr_t socket) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

}  // namespace tessaril
