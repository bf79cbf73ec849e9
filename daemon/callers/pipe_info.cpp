/*
 * Fills a pipe_info from the kernel's credentials of the connected peer and from the session
 * lookup, with the peer's environment as a last resort for the session.
 */
#include "daemon/callers/pipe_info.h"

#include <unistd.h>

#include "daemon/callers/proc_readers.h"
#include "daemon/callers/session_lookup.h"
#include "daemon/site_error.h"
#include "foundation/base/exception.h"
#include "foundation/ipc/ipc.h"
#include "foundation/log/log.h"

namespace daemon_impl {

namespace {

const tarq::log_ctx pipe_log("ipc_2_ifc");
constexpr int site_no_credentials = 41;

// XDG_SESSION_ID is the caller's own claim: it counts only for a session of
// the caller's user.
std::string claimed_session(const tarq::ipc_peer& peer) {
    // Read from the peer's environment, which it controls. Each failure on the way, whether an
    // unreadable process, a missing variable or a session without a known owner, gives an empty
    // session and no error.
    std::string claimed;
    try {
        const auto environment = read_process_environment(std::to_string(peer.pid));
        if (auto it = environment.find("XDG_SESSION_ID"); it != environment.end())
            claimed = it->second;
    } catch (const tarq::exception&) {
        return {};
    }
    if (claimed.empty()) return {};
    const auto owner = session_lookup::instance().owner_of_session(claimed);
    return owner && *owner == peer.uid ? claimed : std::string();
}

} // namespace

void get_pipe_info(int64_t connection, pipe_info& out) {
    out.connection = connection;
    // A request from inside the process has no socket to ask. Only connection and uid are set;
    // pid, session and is_admin stay as the caller passed them.
    if (connection == 0) {
        out.uid = ::geteuid();
        return;
    }
    tarq::ipc_peer peer;
    if (!tarq::peer_of(static_cast<int>(connection), peer)) {
        TARQ_LOG(pipe_log, "error in getsockopt: %1%", tarq::errno_text());
        throw site_error("cannot get pid from pipe", site_no_credentials);
    }
    out.pid = peer.pid;
    out.uid = peer.uid;
    out.session = session_lookup::instance().session_of_pid(peer.pid);
    // The claim is consulted only when the lookup by pid found nothing, so it cannot replace a
    // session that is known.
    if (out.session.empty()) out.session = claimed_session(peer);
    out.is_admin = peer.uid == 0;
}

} // namespace daemon_impl
