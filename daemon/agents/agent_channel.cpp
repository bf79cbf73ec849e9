#include "daemon/agents/agent_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "daemon/install/installation.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/io/netbuf.h"
#include "foundation/ipc/ipc_frame.h"
#include "foundation/ipc/socket_create.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/task.h"
#include "foundation/text/format.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx channel_log("ipc_socks");

constexpr int listen_backlog = 20;
constexpr mode_t agent_socket_mode = 0666; // every session's agent connects
constexpr int max_interrupted_calls = 101;
// A name planted again between two steps costs one more attempt.
constexpr int rename_attempts = 10;
constexpr const char* private_folder_template = ".XXXXXX";
constexpr const char* moved_folder_template = ".moved.XXXXXX";
constexpr const char* private_socket_name = "/s";

std::mutex path_mutex;
std::string path_setting;

// The installation's name + "_hlp".
std::string proxy_socket_name() {
    std::string description;
    return daemon_service::installation::get().name_and_description(description) + "_hlp";
}

std::string default_socket_path() {
    return "/tmp/" + proxy_socket_name() + ".ipc";
}

template <class Call> auto retry_interrupted(Call call) {
    auto result = call();
    for (int attempt = 1; result < 0 && errno == EINTR && attempt < max_interrupted_calls;
         ++attempt)
        result = call();
    return result;
}

bool make_address(const std::string& path, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return true;
}

// A directory at the public name cannot be replaced by a socket; it is
// moved aside, onto a fresh empty folder of our own so that no name someone
// took first can stop it, where it harms nobody.
void move_directory_aside(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    TARQ_LOG(channel_log, "moving aside foreign folder at %1% (uid %2%)", path,
             static_cast<unsigned>(st.st_uid));
    std::string aside = path + moved_folder_template;
    if (!::mkdtemp(aside.data())) return;
    if (::rename(path.c_str(), aside.c_str()) != 0) ::rmdir(aside.c_str());
}

// A foreign entry swapped out of the public name may be a tree of any size:
// its removal must not hold up the start, and nothing waits for it.
void remove_later(const std::string& folder) {
    tarq::post_task(channel_log, tarq::scheduler_pool(), [folder] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored); // links are removed, never followed
    });
}

// Puts the bound socket at the public name. Whatever lies there is swapped
// out in one step (a folder cannot be replaced by a rename) and ends in our
// own folder, where it is removed; a planted name can never win.
bool place_socket(const std::string& bound, const std::string& path) {
    for (int attempt = 0; attempt < rename_attempts; ++attempt) {
        if (::renameat2(AT_FDCWD, bound.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL || errno == ENOSYS) break; // no renameat2 flags on this file system
        if (errno != EEXIST) return false;
        if (::renameat2(AT_FDCWD, bound.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
            TARQ_LOG(channel_log, "replaced a foreign entry at %1%", path);
            return true; // it lies in our own folder now, which listen_at removes
        }
        if (errno != ENOENT) return false; // gone meanwhile: place it again
    }
    for (int attempt = 0; attempt < rename_attempts; ++attempt) {
        if (::rename(bound.c_str(), path.c_str()) == 0) return true;
        move_directory_aside(path);
    }
    return false;
}

// The public name lies in a folder every local user may write, so whatever
// someone puts there must not keep the service from listening: the socket is
// bound and made listening in a fresh folder of our own beside it, where
// nobody can swap it, and then placed at the public name.
bool listen_at(int fd, const std::string& path) {
    std::string folder = path + private_folder_template;
    if (!::mkdtemp(folder.data())) return false;
    const std::string bound = folder + private_socket_name;
    sockaddr_un address;
    socklen_t length = 0;
    const bool placed = make_address(bound, address, length) &&
                        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                        ::chmod(bound.c_str(), agent_socket_mode) == 0 &&
                        ::listen(fd, listen_backlog) == 0 && place_socket(bound, path);
    const int err = errno;
    if (!placed) ::unlink(bound.c_str());
    if (::rmdir(folder.c_str()) != 0 && errno == ENOTEMPTY) remove_later(folder);
    errno = err;
    return placed;
}

bool connect_to(int fd, const std::string& path) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!make_address(path, address, length)) return false;
    return retry_interrupted([&] {
               return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
           }) == 0;
}

} // namespace

std::string agent_socket_path() {
    std::lock_guard<std::mutex> g(path_mutex);
    return path_setting.empty() ? default_socket_path() : path_setting;
}

void set_agent_socket_path(const std::string& path) {
    std::lock_guard<std::mutex> g(path_mutex);
    path_setting = path;
}

bool read_frame(int socket, netbuf& out) {
    out.clear();
    uint32_t length = 0;
    if (!tarq::read_full(socket, &length, sizeof length)) return false;
    if (length > max_agent_frame) {
        errno = EMSGSIZE;
        return false;
    }
    if (length == 0) return true;
    return tarq::read_full(socket, out.reserve_front(length), length);
}

bool read_frame(int socket, netbuf& out, int64_t deadline) {
    static_assert(max_agent_frame == tarq::max_ipc_frame, "one frame form on both channels");
    std::string bytes;
    if (!tarq::read_ipc_frame(socket, bytes, deadline)) return false;
    out = netbuf::from_string(bytes);
    return true;
}

bool write_frame(int socket, const netbuf& packet) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    packet.linearize(&bytes, &length);
    if (length > max_agent_frame) {
        errno = EMSGSIZE;
        return false;
    }
    return tarq::write_full(socket, &length, sizeof length) &&
           (length == 0 || tarq::write_full(socket, bytes, length));
}

int64_t peer_uid(int socket) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return -1;
    return cred.uid;
}

ipc_socks::ipc_socks(bool server) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw tarq::exception::error_from_errno("pipe", "ipc_socks");
    pipe_read_ = ends[0];
    pipe_write_ = ends[1];
    const std::string path = agent_socket_path();
    socket_ = tarq::create_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = socket_ >= 0 && (server ? listen_at(socket_, path) : connect_to(socket_, path));
    if (!ok) {
        const int err = errno;
        if (socket_ >= 0) ::close(socket_);
        ::close(pipe_read_);
        ::close(pipe_write_);
        throw tarq::exception::error_from_errno_path("socket", "ipc_socks", path, err);
    }
    // The connecting side never deletes the service's socket file.
    if (server) path_ = path;
}

ipc_socks::~ipc_socks() {
    close();
    ::close(pipe_read_);
    ::close(pipe_write_);
}

void ipc_socks::wake() {
    const char byte = 'X';
    if (pipe_write_ >= 0) (void)!::write(pipe_write_, &byte, 1);
}

bool ipc_socks::wait_readable() {
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {pipe_read_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) return false; // would fail again at once
        if (ready <= 0) continue;
        if (fds[1].revents != 0) {
            char byte;
            (void)!::read(pipe_read_, &byte, 1);
            return false;
        }
        if (fds[0].revents != 0) return true;
    }
}

bool ipc_socks::sleep_unless_woken(int ms) {
    pollfd fd{pipe_read_, POLLIN, 0};
    if (retry_interrupted([&] { return ::poll(&fd, 1, ms); }) <= 0) return true;
    char byte;
    (void)!::read(pipe_read_, &byte, 1);
    return false;
}

void ipc_socks::close() {
    int fd = -1;
    std::string path;
    {
        tarq::lock_guard g(mutex_);
        fd = std::exchange(socket_, -1);
        path.swap(path_);
    }
    if (fd >= 0) ::close(fd);
    if (path.empty()) return;
    try {
        tarq::delete_file(path);
    } catch (const tarq::exception&) {
        tarq::log_dropped("ipc_socks", "a socket file left behind is replaced at the next listen");
    }
}

void ipc_socks::send(const netbuf& packet) {
    tarq::lock_guard g(mutex_);
    if (socket_ == -1 || !write_frame(socket_, packet)) throw tarq::exception("cannot send");
}

} // namespace daemon_impl
