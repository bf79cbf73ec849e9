#include "foundation/ipc/pipe_server_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/ipc/ipc_frame.h"
#include "foundation/log/log.h"

namespace tarq {

namespace {

constexpr std::size_t frame_header = sizeof(uint32_t);
constexpr std::size_t read_chunk = 65536;
constexpr int64_t worker_idle_ms = 2000;
// After accept ran out of descriptors or memory, give the system a moment
// instead of spinning on a listening socket that stays readable.
constexpr int accept_pause_ms = 100;
constexpr char wake_quit = 'X';
constexpr char wake_finished = 'F';

const log_ctx server_log("pipe_server");

bool out_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (wanted != flags) ::fcntl(fd, F_SETFL, wanted);
}

} // namespace

// One complete request on its way through a worker.
struct pipe_server::request_unit {
    pipe_server* server;
    unique_fd fd;
    ipc_peer peer;
    std::string request;

    static void run(void* self) {
        auto* u = static_cast<request_unit*>(self);
        std::string response;
        try {
            response = u->server->handler_.handle_connection(u->fd.get(), u->peer, u->request);
        } catch (const std::exception& e) {
            TARQ_LOG(server_log, "handler failed: %1%", std::string(e.what()));
            return;
        } catch (...) {
            TARQ_LOG(server_log, "handler failed");
            return;
        }
        // A response above the frame limit is not sent: the client sees the connection close.
        write_ipc_frame(u->fd.get(), response, relative_time() + u->server->io_timeout_ms_);
    }
    // Also what a worker that could not start leaves: the connection closes unanswered.
    static void release(void* self) {
        auto* u = static_cast<request_unit*>(self);
        pipe_server* server = u->server;
        delete u;
        server->finished();
    }
};

pipe_server::pipe_server(int listen_fd, ipc& handler, int32_t io_timeout_ms, bool restricted,
                         int32_t max_concurrent)
    : thread(false, "", 0), listen_fd_(listen_fd), handler_(handler), io_timeout_ms_(io_timeout_ms),
      restricted_(restricted), max_concurrent_(std::max<int32_t>(max_concurrent, 1)),
      workers_(static_cast<uint32_t>(max_concurrent_), worker_idle_ms) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw exception::error_from_errno("pipe", "pipe_server");
    wake_read_.reset(ends[0]);
    wake_write_.reset(ends[1]);
}

pipe_server::~pipe_server() {
    stopping_ = true;
    wake(wake_quit);
    join();
    // The handler calls under way use this object and the ipc that owns it.
    std::unique_lock<std::mutex> g(mutex_);
    idle_.wait(g, [this] { return in_flight_ == 0; });
}

void pipe_server::wake(char reason) {
    // A full pipe already wakes the loop, which then looks at everything.
    while (::write(wake_write_.get(), &reason, 1) < 0 && errno == EINTR) {
    }
}

void pipe_server::finished() {
    wake(wake_finished);
    std::lock_guard<std::mutex> g(mutex_);
    --in_flight_;
    idle_.notify_all();
}

// A restricted server serves only its own user and root, whatever the file
// mode let through.
bool pipe_server::accepts(const ipc_peer& peer) const {
    return !restricted_ || peer.uid == ::geteuid() || peer.uid == 0;
}

bool pipe_server::room_to_accept() const {
    return connections_.size() < max_pending_connections ||
           std::any_of(connections_.begin(), connections_.end(),
                       [](const connection& c) { return !c.complete; });
}

void pipe_server::accept_all() {
    while (room_to_accept()) {
        unique_fd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (out_of_resources(errno)) {
                pollfd quit{wake_read_.get(), POLLIN, 0};
                ::poll(&quit, 1, accept_pause_ms);
            }
            return;
        }
        ipc_peer peer;
        if (!peer_of(fd.get(), peer) || !accepts(peer)) continue;
        if (connections_.size() >= max_pending_connections) {
            // The oldest unfinished request has had the longest to arrive.
            auto oldest = std::find_if(connections_.begin(), connections_.end(),
                                       [](const connection& c) { return !c.complete; });
            connections_.erase(oldest);
        }
        connections_.push_back({std::move(fd), peer, relative_time() + io_timeout_ms_, {}});
    }
}

// False when the connection is done for: closed, failed or over the frame limit.
bool pipe_server::read_more(connection& c) {
    char buffer[read_chunk];
    for (;;) {
        std::size_t want = frame_header - std::min(c.frame.size(), frame_header);
        if (want == 0) {
            uint32_t length;
            std::memcpy(&length, c.frame.data(), sizeof length);
            if (length > max_ipc_frame) return false;
            want = frame_header + length - c.frame.size();
            if (want == 0) {
                c.complete = true;
                return true;
            }
        }
        const ssize_t got = ::recv(c.fd.get(), buffer, std::min(want, sizeof buffer), 0);
        if (got > 0) {
            c.frame.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void pipe_server::expire(int64_t now) {
    std::erase_if(connections_,
                  [now](const connection& c) { return !c.complete && now >= c.deadline; });
}

void pipe_server::dispatch() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!it->complete) {
            ++it;
            continue;
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (in_flight_ >= max_concurrent_) return; // a finishing call wakes the loop
            ++in_flight_;
        }
        set_blocking(it->fd.get(), true);
        auto* unit =
            new request_unit{this, std::move(it->fd), it->peer, it->frame.substr(frame_header)};
        it = connections_.erase(it);
        workers_.post({request_unit::run, request_unit::release, unit});
    }
}

void pipe_server::run() {
    set_blocking(listen_fd_.get(), false);
    std::vector<pollfd> fds;
    for (;;) {
        const int64_t now = relative_time();
        expire(now);
        dispatch();
        fds.clear();
        fds.push_back({wake_read_.get(), POLLIN, 0});
        fds.push_back({room_to_accept() ? listen_fd_.get() : -1, POLLIN, 0});
        int64_t next = INT64_MAX;
        for (const connection& c : connections_) {
            fds.push_back({c.complete ? -1 : c.fd.get(), POLLIN, 0});
            if (!c.complete) next = std::min(next, c.deadline);
        }
        const int timeout =
            next == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(next - now, 0, INT_MAX));
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
        if (fds[0].revents != 0) {
            char reasons[64];
            while (::read(wake_read_.get(), reasons, sizeof reasons) > 0) {
            }
            if (stopping_) break;
        }
        std::size_t i = 2;
        for (auto it = connections_.begin(); it != connections_.end(); ++i) {
            if (fds[i].revents != 0 && !read_more(*it))
                it = connections_.erase(it);
            else
                ++it;
        }
        if (fds[1].revents != 0) accept_all();
    }
    connections_.clear(); // unanswered: the clients see the connection close
}

} // namespace tarq
