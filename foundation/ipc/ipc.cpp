#include "foundation/ipc/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/unique_fd.h"
#include "foundation/ipc/ipc_frame.h"
#include "foundation/ipc/socket_create.h"
#include "foundation/log/log.h"
#include "foundation/task/thread.h"

namespace tarq {

namespace {

constexpr int listen_backlog = 20;
constexpr std::size_t max_socket_path = sizeof(sockaddr_un::sun_path);
// After accept ran out of descriptors or memory, give the system a moment
// instead of spinning on a listening socket that stays readable.
constexpr int accept_pause_ms = 100;

const log_ctx server_log("pipe_server");

bool set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Bytes beyond what sun_path holds are cut, so server and client agree.
socklen_t make_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}

bool out_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

} // namespace

// The accept loop of one tarq::ipc. Owns the listening socket and the
// wake-up pipe through which the destructor ends the loop.
class pipe_server : public thread {
  public:
    pipe_server(int listen_fd, ipc& handler, int32_t io_timeout_ms)
        : thread(false, "", 0), listen_fd_(listen_fd), handler_(handler),
          io_timeout_ms_(io_timeout_ms) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw exception::error_from_errno("pipe", "pipe_server");
        wake_read_.reset(ends[0]);
        wake_write_.reset(ends[1]);
    }

    ~pipe_server() override {
        const char quit = 'X';
        write_all(wake_write_.get(), &quit, 1);
        join();
    }

  protected:
    void run() override {
        set_blocking(listen_fd_.get(), false);
        for (;;) {
            pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0) continue;
            if (fds[1].revents != 0) break;
            unique_fd connection(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                if (out_of_resources(errno)) ::poll(&fds[1], 1, accept_pause_ms);
                continue;
            }
            serve(connection.get());
        }
        char quit;
        read_some(wake_read_.get(), &quit, 1);
    }

  private:
    void serve(int connection) {
        ipc_peer peer;
        if (!peer_of(connection, peer)) return;
        std::string request;
        if (!read_ipc_frame(connection, request, relative_time() + io_timeout_ms_)) return;
        std::string response;
        try {
            response = handler_.handle_connection(connection, peer, request);
        } catch (const std::exception& e) {
            TARQ_LOG(server_log, "handler failed: %1%", std::string(e.what()));
            return;
        } catch (...) {
            TARQ_LOG(server_log, "handler failed");
            return;
        }
        // A response above the frame limit is not sent: the client sees the connection close.
        write_ipc_frame(connection, response, relative_time() + io_timeout_ms_);
    }

    unique_fd listen_fd_;
    ipc& handler_;
    unique_fd wake_read_;
    unique_fd wake_write_;
    int32_t io_timeout_ms_;
};

ipc::ipc(const std::string& name, bool throw_on_fail, bool restricted, int32_t io_timeout_ms) {
    int fd = -1;
    const bool ok = open_socket(path_, name, true, fd, restricted, false);
    const int err = errno;
    if (!ok) {
        if (fd >= 0) ::close(fd);
        if (throw_on_fail) throw exception::error_from_errno("socket", "ipc", err);
        return;
    }
    try {
        server_ = std::make_unique<pipe_server>(fd, *this, io_timeout_ms);
    } catch (...) {
        ::close(fd);
        ::unlink(path_.c_str());
        throw;
    }
}

ipc::~ipc() {
    close();
}

void ipc::start() {
    if (server_ && !server_->started()) server_->detach();
}

void ipc::close() {
    if (!server_) return;
    server_.reset();
    try {
        delete_file(path_);
    } catch (const exception&) {
    }
}

std::string ipc::handle_connection(int, const ipc_peer&, const std::string& request) {
    return handle_request(request);
}

bool ipc::open_socket(std::string& path, const std::string& name, bool as_server, int& fd,
                      bool restricted, bool per_user) {
    std::string folder = "/tmp/";
    if (per_user) {
        try {
            folder = get_home_dir() + "/";
        } catch (const exception&) {
            errno = ENOENT;
            return false;
        }
    }
    path = folder + name + ".ipc";
    if (path.size() > max_socket_path) path.resize(max_socket_path);

    fd = create_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address;
    const socklen_t length = make_address(path, address);
    const auto* any = reinterpret_cast<const sockaddr*>(&address);
    if (!as_server) return ::connect(fd, any, length) == 0;

    if (!set_blocking(fd, true)) return false;
    ::unlink(path.c_str());
    if (::bind(fd, any, length) != 0 || ::listen(fd, listen_backlog) != 0) return false;
    return ::chmod(path.c_str(), restricted ? 0660 : 0666) == 0;
}

bool peer_of(int fd, ipc_peer& out) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return false;
    out = {cred.pid, cred.uid, cred.gid};
    return true;
}

} // namespace tarq

namespace {
const tarq::log_ctx client_log("sendCommandEx");
}

bool sendCommandEx(const std::string& name, const std::string& request, uint32_t flags,
                   std::string* response, std::optional<uid_t> server_uid) {
    std::string path;
    int fd = -1;
    bool ok =
        tarq::ipc::open_socket(path, name, false, fd, false, (flags & tarq::ipc_per_user) != 0);
    if (ok && server_uid) {
        // For the client's end the kernel records the server as it was when it listened.
        tarq::ipc_peer server;
        ok = tarq::peer_of(fd, server);
        if (ok && server.uid != *server_uid) {
            errno = EPERM;
            ok = false;
        }
    }
    ok = ok && tarq::write_ipc_frame(fd, request);
    ok = ok && (!response || tarq::read_ipc_frame(fd, *response));
    const int err = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
    } else {
        errno = err;
    }
    if (!ok) TARQ_LOG(client_log, "%1%", tarq::errno_text());
    return ok;
}

bool sendCommand(const std::string& name, const std::string& request, std::string* response) {
    return sendCommandEx(name, request, 0, response);
}
