// Local IPC over Unix-domain stream sockets: tarq::ipc serves one framed
// request and one framed response per connection on its own thread;
// sendCommandEx is the client. Request and response texts are opaque here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarq {

class pipe_server;

// The process on the other end of a connection, as the kernel saw it when
// the connection was made (SO_PEERCRED).
struct ipc_peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Flag of sendCommandEx: the socket lies in the user's home folder, not in "/tmp/".
inline constexpr uint32_t ipc_per_user = 4;

// Serves "/tmp/" + name + ".ipc". Connections are answered strictly one after
// another; each gets io_timeout_ms to deliver its request and again to take
// its response, so a silent client holds the others back no longer than that.
//
// A server class calls start() at the end of its constructor and close() at
// the start of its destructor: the server thread calls the overrides, which
// must not run while the object is only partly built or torn down.
class ipc {
  public:
    static constexpr int32_t default_io_timeout_ms = 5000;

    // Binds and listens. When that fails: with throw_on_fail throws
    // "Error from 'socket' (called in 'ipc')", else the object serves nothing.
    ipc(const std::string& name, bool throw_on_fail, bool restricted,
        int32_t io_timeout_ms = default_io_timeout_ms);
    virtual ~ipc();
    ipc(const ipc&) = delete;
    ipc& operator=(const ipc&) = delete;

    // Starts the server thread; nothing when no socket is set up.
    void start();
    // Stops the server thread (returns once it has ended) and removes the socket file.
    void close();
    bool serving() const { return server_ != nullptr; }
    const std::string& path() const { return path_; }

    // Runs on the server thread. fd is the connection (blocking); peer is its
    // caller. The default passes the request to handle_request. A failure
    // thrown from here closes the connection unanswered.
    virtual std::string handle_connection(int fd, const ipc_peer& peer, const std::string& request);
    virtual std::string handle_request(const std::string& request) = 0;

    // Builds the socket path (folder + name + ".ipc", cut to the 108 bytes a
    // socket address holds) and sets up a server or connects a client. fd is
    // stored even when a later step fails; the caller closes it.
    static bool open_socket(std::string& path, const std::string& name, bool as_server, int& fd,
                            bool restricted, bool per_user);

  private:
    std::unique_ptr<pipe_server> server_;
    std::string path_;
};

// The kernel's record of the peer of a connected Unix socket.
bool peer_of(int fd, ipc_peer& out);

} // namespace tarq

// One exchange with the server `name`: the request frame, then (when response
// is given) the response frame. With server_uid, a server running as another
// user is refused before anything is sent. Failures are logged; false.
bool sendCommandEx(const std::string& name, const std::string& request, uint32_t flags,
                   std::string* response, std::optional<uid_t> server_uid = std::nullopt);
bool sendCommand(const std::string& name, const std::string& request, std::string* response);
