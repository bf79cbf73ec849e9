/*
 * Creates sockets through the newest creation function set in the host's slots, and otherwise
 * calls the caller's function or socket() itself while holding one process-wide lock.
 */
#include "foundation/ipc/socket_create.h"

#include <sys/socket.h>
#include <unistd.h>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/mutex.h"

namespace tarq {

namespace {

int default_socket(int domain, int type, int protocol) {
    return ::socket(domain, type, protocol);
}
int default_close(int fd) {
    return ::close(fd);
}

// The local static is built on first use, once even when threads race, so init_fd_registry may run
// late or not at all.
rec_mutex& registry_lock() {
    static rec_mutex lock;
    return lock;
}

} // namespace

void init_fd_registry() {
    (void)registry_lock();
}

int create_socket(int domain, int type, int protocol, socket_create_fn create,
                  socket_close_fn close) {
    const auto& s = host::slots;
    // Only this slot gets two non-null functions; the older ones can receive null.
    if (s.create_socket_v3)
        return s.create_socket_v3(domain, type, protocol, create ? create : default_socket,
                                  close ? close : default_close);
    if (s.create_socket_v2)
        return s.create_socket_v2(domain, type, protocol, create ? create : default_socket, close);
    if (s.create_socket) return s.create_socket(domain, type, protocol, create, close);
    lock_guard guard(registry_lock());
    return (create ? create : default_socket)(domain, type, protocol);
}

} // namespace tarq
