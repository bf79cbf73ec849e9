// The local stream socket between the root service and its session agents:
// its name, its frames, and ipc_socks, the socket with a self-pipe that wakes
// a blocked reader and the two semaphores its owners are waited for by.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "foundation/base/mutex.h"
#include "foundation/base/semaphore.h"

class netbuf;

namespace daemon_impl {

// A frame longer than this is refused by both ends, the reader before it
// allocates anything: a peer must not make the service reserve gigabytes.
inline constexpr uint32_t max_agent_frame = 0x100000;

// "/tmp/" + the installation's name + "_hlp.ipc" unless set; tests set a
// private one. Read when a socket is opened.
std::string agent_socket_path();
// Empty restores the default.
void set_agent_socket_path(const std::string& path);

// One frame: a 32-bit length in host order, then the packet's bytes. false on
// end of input, an error or a refused length.
bool read_frame(int socket, netbuf& out);
bool write_frame(int socket, const netbuf& packet);
// The same, all of it by deadline (tarq::relative_time ms); false after it.
bool read_frame(int socket, netbuf& out, int64_t deadline);
// SO_PEERCRED's user id; -1 when the kernel gives none.
int64_t peer_uid(int socket);

class ipc_socks {
  public:
    // The server listens on the agent socket, the other side connects to it.
    // Fails with "ipc_socks" and the call ("pipe", "socket").
    explicit ipc_socks(bool server);
    ~ipc_socks();
    ipc_socks(const ipc_socks&) = delete;
    ipc_socks& operator=(const ipc_socks&) = delete;

    // Makes wait_readable return false; safe from any thread.
    void wake();
    // Until the socket has input (true) or wake was called (false).
    bool wait_readable();
    // Until wake (false) or ms have passed (true).
    bool sleep_unless_woken(int ms);
    // Closes the socket and, on the server side, deletes its file.
    void close();
    // One whole frame under the mutex; "cannot send" when closed or failed.
    void send(const netbuf& packet);

  protected:
    int socket() const { return socket_; }

    tarq::rec_mutex mutex_; // the socket and the path; whole frames
    int pipe_read_ = -1;
    int pipe_write_ = -1;
    int socket_ = -1;
    std::string path_; // deleted on close; empty for the connecting side
    tarq::semaphore finished_{1, 0};
    tarq::semaphore started_{1, 0};
};

} // namespace daemon_impl
