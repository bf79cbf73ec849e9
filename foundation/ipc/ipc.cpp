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
#include "foundation/ipc/pipe_server_internal.h"
#include "foundation/ipc/socket_create.h"
#include "foundation/log/log.h"

namespace tarq {

namespace {

constexpr int listen_backlog = 20;
constexpr std::size_t max_socket_path = sizeof(sockaddr_un::sun_path);
constexpr mode_t socket_folder_mode = 0755; // others reach the sockets, never add one
constexpr mode_t open_socket_mode = 0666;
constexpr mode_t restricted_socket_mode = 0660;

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

// The server's folder, made when missing. One that another user owns or may
// write could hold a socket planted under our name: refused.
bool own_private_folder(const std::string& folder) {
    const std::string dir = folder.substr(0, folder.size() - 1);
    if (::mkdir(dir.c_str(), socket_folder_mode) == 0) {
        if (::chmod(dir.c_str(), socket_folder_mode) != 0) return false; // past the umask
    } else if (errno != EEXIST) {
        return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Unix sockets wait for room in the server's backlog for as long as the send
// timeout allows; running out of it shows as EAGAIN.
bool connect_within(int fd, const sockaddr* address, socklen_t length, int32_t timeout_ms) {
    if (timeout_ms > 0) {
        const timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
    }
    if (::connect(fd, address, length) == 0) return true;
    if (errno == EAGAIN || errno == EINPROGRESS) errno = ETIMEDOUT;
    return false;
}

// The socket is born with at most its final mode (less the umask) and gets
// exactly that mode before it listens, so no one slips in while it is wider.
bool listen_at(int fd, const std::string& path, const sockaddr* address, socklen_t length,
               bool restricted) {
    const mode_t mode = restricted ? restricted_socket_mode : open_socket_mode;
    if (!set_blocking(fd, true) || ::fchmod(fd, mode) != 0) return false;
    ::unlink(path.c_str());
    return ::bind(fd, address, length) == 0 && ::chmod(path.c_str(), mode) == 0 &&
           ::listen(fd, listen_backlog) == 0;
}

bool open_in(std::string& path, const std::string& folder, const std::string& name, bool as_server,
             int& fd, bool restricted, int32_t timeout_ms) {
    path = folder + name + ".ipc";
    if (path.size() > max_socket_path) path.resize(max_socket_path);
    fd = create_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address;
    const socklen_t length = make_address(path, address);
    const auto* any = reinterpret_cast<const sockaddr*>(&address);
    return as_server ? listen_at(fd, path, any, length, restricted)
                     : connect_within(fd, any, length, timeout_ms);
}

bool home_folder(std::string& folder) {
    try {
        folder = get_home_dir() + "/";
        return true;
    } catch (const exception&) {
        errno = ENOENT;
        return false;
    }
}

} // namespace

ipc::ipc(const std::string& name, bool throw_on_fail, bool restricted, int32_t io_timeout_ms,
         int32_t max_concurrent) {
    int fd = -1;
    const bool ok = open_socket(path_, name, true, fd, restricted, false);
    const int err = errno;
    if (!ok) {
        if (fd >= 0) ::close(fd);
        if (throw_on_fail) throw exception::error_from_errno("socket", "ipc", err);
        return;
    }
    try {
        server_ =
            std::make_unique<pipe_server>(fd, *this, io_timeout_ms, restricted, max_concurrent);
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
        // Already gone, or not ours to remove: the next server unlinks a stale
        // socket file before it binds.
    }
}

std::string ipc::handle_connection(int, const ipc_peer&, const std::string& request) {
    return handle_request(request);
}

std::string ipc::socket_folder(uid_t owner) {
    return owner == 0 ? "/run/tarq/" : "/tmp/tarq-" + std::to_string(owner) + "/";
}

bool ipc::open_socket(std::string& path, const std::string& name, bool as_server, int& fd,
                      bool restricted, bool per_user) {
    std::string folder = socket_folder(::geteuid());
    if (per_user && !home_folder(folder)) return false;
    if (as_server && !per_user && !own_private_folder(folder)) {
        path = folder + name + ".ipc";
        return false;
    }
    return open_in(path, folder, name, as_server, fd, restricted, 0);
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
                   std::string* response, std::optional<uid_t> server_uid, int32_t timeout_ms) {
    const int64_t deadline = tarq::relative_time() + timeout_ms;
    std::string folder = tarq::ipc::socket_folder(server_uid.value_or(::geteuid()));
    std::string path;
    int fd = -1;
    bool ok = (flags & tarq::ipc_per_user) == 0 || tarq::home_folder(folder);
    ok = ok && tarq::open_in(path, folder, name, false, fd, false, timeout_ms);
    if (ok && server_uid) {
        // For the client's end the kernel records the server as it was when it listened.
        tarq::ipc_peer server;
        ok = tarq::peer_of(fd, server);
        if (ok && server.uid != *server_uid) {
            errno = EPERM;
            ok = false;
        }
    }
    ok = ok && tarq::write_ipc_frame(fd, request, deadline);
    ok = ok && (!response || tarq::read_ipc_frame(fd, *response, deadline));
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
