/*
 * Accepts agent connections on the local socket and serves those whose user owns the logind
 * session they come from. run() keeps its thread in accept_loop, while stop(), called from another
 * thread, wakes it through the pipe of ipc_socks and waits for its end. Each accepted socket goes
 * through admit(), which finds the session, checks the proxy version and then hands the socket
 * over. Session questions go through agent_sessions::instance(), which set_instance can redirect.
 */
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "daemon/agents/agent_channel.h"
#include "daemon/agents/agent_registry.h"
#include "daemon/agents/proxy_handler.h"
#include "daemon/agents/proxy_service.h"
#include "daemon/agents/proxy_version.h"
#include "daemon/callers/session_lookup.h"
#include "daemon/logind/sdbus_helper.h"
#include "foundation/base/exception.h"
#include "foundation/ipc/ipc.h"
#include "foundation/log/log.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx acceptor_log("acceptor");
const tarq::log_ctx client_log("client");

constexpr uint32_t stop_wait_ms = 3000;
// After a failed accept (EMFILE, ENOBUFS, ...) the next attempt waits, longer
// each time, since the listening socket stays readable and would spin.
constexpr int first_backoff_ms = 50;
constexpr int max_backoff_ms = 2000;

class logind_sessions final : public agent_sessions {
  public:
    std::string session_of_peer(pid_t pid, uid_t uid) override {
        return logind_session_of(sdbus_helper::instance(), pid, uid);
    }
    std::optional<uid_t> owner_of_session(const std::string& session) override {
        return session_lookup::instance().owner_of_session(session);
    }
};

logind_sessions built_in;
// Holds a plain pointer without ownership; atomic because it may be exchanged while the accept
// loop reads it.
std::atomic<agent_sessions*> current{&built_in};

// These errors concern one attempt or one lost connection, so the loop polls again without a
// delay.
bool passing_failure(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED;
}

class acceptor final : public proxy_handler, private ipc_socks {
  public:
    acceptor() : ipc_socks(true) {}

    // One loop per acceptor, however often its owner starts one.
    void run() override {
        // The flag is never reset, so a later run() returns at once, even after the loop has
        // ended.
        if (!running_.exchange(true)) accept_loop();
    }

    bool stop() override {
        wake();
        // finished_ starts at 0 and is posted at the end of accept_loop; if the loop never ran,
        // this waits the full 3000 ms.
        return finished_.wait_for(stop_wait_ms);
    }

  private:
    void accept_loop() {
        // A connection can vanish between the poll and the accept. A blocking accept4 would then
        // hang and not notice wake().
        int on = 1;
        ::ioctl(socket(), FIONBIO, &on);
        int backoff_ms = 0;
        while (wait_readable()) {
            const int fd = ::accept4(socket(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                backoff_ms = 0;
                admit(fd);
                continue;
            }
            if (passing_failure(errno)) continue;
            TARQ_LOG(acceptor_log, "accept failed: %1%", tarq::errno_text());
            // Repeated failures wait 50, 100, 200, 400, 800, 1600 and then 2000 ms each; a
            // successful accept starts again at 50.
            backoff_ms = std::min(std::max(backoff_ms * 2, first_backoff_ms), max_backoff_ms);
            if (!sleep_unless_woken(backoff_ms)) break;
        }
        close();
        // Posted after close(), so when stop() returns true the listening socket is already
        // closed.
        finished_.post();
        started_.post();
    }

    // Everything about the peer is settled here, before any process is run
    // for it or any of its bytes is read.
    static void admit(int fd) {
        int off = 0;
        ::ioctl(fd, FIONBIO, &off);
        TARQ_LOG(client_log, "checking new sock ...");
        uid_t uid = 0;
        const std::string session = session_of(fd, uid);
        // Nobody else owns the socket yet, so this refusal and the next must close it here.
        if (session.empty()) {
            ::close(fd);
            return;
        }
        try {
            check_proxy_version();
        } catch (const tarq::exception& e) {
            TARQ_LOG(client_log, "cannot serve: %1%", e.message());
            ::close(fd);
            return;
        }
        // From here the connection owns the socket and closes it on every failure.
        try {
            serve_agent_connection(fd, session, uid);
        } catch (const tarq::exception& e) {
            TARQ_LOG(client_log, "cannot serve: %1%", e.message());
        }
    }

    // The logind session of the peer when the peer's user owns it, else empty.
    static std::string session_of(int fd, uid_t& peer_user) {
        // Kept in 64 bits so that the failure value -1 differs from every 32-bit uid, even
        // 4294967295.
        const int64_t uid = peer_uid(fd);
        tarq::ipc_peer peer;
        if (uid == -1 || !tarq::peer_of(fd, peer) || peer.pid <= 0) return {};
        std::string session;
        std::optional<uid_t> owner;
        try {
            session = agent_sessions::instance().session_of_peer(peer.pid, peer.uid);
            if (!session.empty()) owner = agent_sessions::instance().owner_of_session(session);
        } catch (...) {
            // A lookup that fails counts as no session, so the peer is refused.
            return {};
        }
        if (session.empty()) return {};
        if (!owner || *owner != peer.uid) {
            TARQ_LOG(client_log, "session %1% is not of uid %2%", session, uid);
            return {};
        }
        TARQ_LOG(client_log, "pid: %1% uid: %2% sid: %3%", static_cast<int>(peer.pid), uid,
                 session);
        // Written only on success; after an empty result the caller must not use it.
        peer_user = peer.uid;
        return session;
    }

    std::atomic<bool> running_{false};
};

} // namespace

agent_sessions& agent_sessions::instance() {
    return *current.load();
}

agent_sessions* agent_sessions::set_instance(agent_sessions* sessions) {
    // Null restores the built-in lookup. The previous pointer is returned so that the caller can
    // put it back.
    return current.exchange(sessions ? sessions : &built_in);
}

tarq::refc_obj<proxy_handler> make_acceptor(proxy_state& listener) {
    set_registry_listener(&listener);
    return tarq::make_refc<acceptor>();
}

} // namespace daemon_impl
