// Who is on the other end of one IPC connection, as the kernel and logind
// see it. Nothing here comes from what the caller says about itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace daemon_impl {

inline constexpr uid_t unknown_uid = static_cast<uid_t>(-1);
inline constexpr uid_t root_uid = 0;

struct pipe_info {
    int64_t connection = 0; // the accepted socket; 0 for a request from inside this process
    int64_t pid = 0;
    std::string session; // the peer's logind session, possibly empty
    bool is_admin = false;
    // The peer's user id; for connection 0 the user this process runs as.
    uid_t uid = unknown_uid;
    // For a caller other than root: the session its "start" runs in, checked
    // by the dispatcher to be of the caller's own user. Never a client option.
    std::string start_session;
};

// Fails with "cannot get pid from pipe" (site 41) when the socket has no peer
// credentials. The session is the peer process's own; a session named by its
// XDG_SESSION_ID is taken only when that session belongs to the peer's user.
void get_pipe_info(int64_t connection, pipe_info& out);

} // namespace daemon_impl
