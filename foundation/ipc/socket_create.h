// Socket creation that the host may take over (so that it can track or
// sandbox the descriptors it hands out).
#pragma once

#include "foundation/abi/runtime.h"

namespace tarq {

// The host's newest creation function, else the built-in one: `create` (null:
// socket()) under the socket registry's lock. -1 and errno on failure.
int create_socket(int domain, int type, int protocol, socket_create_fn create = nullptr,
                  socket_close_fn close = nullptr);
// Creates the socket registry; later calls and creation without it are fine.
void init_fd_registry();

} // namespace tarq
