// Local IPC over Unix-domain stream sockets: tarq::ipc serves one framed
// request and one framed response per connection; sendCommandEx is the client. Request and response
// texts are opaque here.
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

// Flag of sendCommandEx: the socket lies in the user's home folder.
inline constexpr uint32_t ipc_per_user = 4;
// How long a client waits for the connection and then for the answer.
inline constexpr int32_t ipc_client_timeout_ms = 30000;

// Serves socket_folder(own user) + name + ".ipc". Connections are read side by
// side; each gets io_timeout_ms from its arrival to deliver its whole request
// and again to take its response, and at most max_concurrent handler calls run
// at a time, on worker threads. A restricted server (mode 0660) serves only its
// own user and root.
//
// A server class calls start() at the end of its constructor and close() at
// the start of its destructor: the workers call the overrides, which must not
// run while the object is only partly built or torn down.
class ipc {
  public:
    static constexpr int32_t default_io_timeout_ms = 5000;
    static constexpr int32_t default_max_concurrent = 8;

    // Binds and listens. When that fails: with throw_on_fail throws
    // "Error from 'socket' (called in 'ipc')", else the object serves nothing.
    ipc(const std::string& name, bool throw_on_fail, bool restricted,
        int32_t io_timeout_ms = default_io_timeout_ms,
        int32_t max_concurrent = default_max_concurrent);
    virtual ~ipc();
    ipc(const ipc&) = delete;
    ipc& operator=(const ipc&) = delete;

    // Starts the server thread; nothing when no socket is set up.
    void start();
    // Stops the server thread and waits for the handler calls under way, then
    // removes the socket file.
    void close();
    bool serving() const { return server_ != nullptr; }
    const std::string& path() const { return path_; }

    // Runs on a worker thread, possibly beside other calls. fd is the
    // connection (blocking); peer is its caller. The default passes the
    // request to handle_request. A failure thrown from here closes the
    // connection unanswered.
    virtual std::string handle_connection(int fd, const ipc_peer& peer, const std::string& request);
    virtual std::string handle_request(const std::string& request) = 0;

    // Builds the socket path (folder + name + ".ipc", cut to the 108 bytes a
    // socket address holds) and sets up a server or connects a client. fd is
    // stored even when a later step fails; the caller closes it.
    static bool open_socket(std::string& path, const std::string& name, bool as_server, int& fd,
                            bool restricted, bool per_user);
    // The folder of the sockets of servers running as `owner`: one that only
    // that user can write ("/run/tarq/" for root, "/tmp/tarq-<uid>/" else), so
    // no one else can take a name in it first.
    static std::string socket_folder(uid_t owner);

  private:
    std::unique_ptr<pipe_server> server_;
    std::string path_;
};

// The kernel's record of the peer of a connected Unix socket.
bool peer_of(int fd, ipc_peer& out);

} // namespace tarq

// One exchange with the server `name`: the request frame, then (when response
// is given) the response frame, all within timeout_ms. The server is looked
// for in the folder of server_uid (else of the caller's own user), and with
// server_uid one running as another user is refused before anything is sent;
// clients of root services pass 0. Failures are logged; false.
bool sendCommandEx(const std::string& name, const std::string& request, uint32_t flags,
                   std::string* response, std::optional<uid_t> server_uid = std::nullopt,
                   int32_t timeout_ms = tarq::ipc_client_timeout_ms);
bool sendCommand(const std::string& name, const std::string& request, std::string* response);
