// Starting a session's agent: busctl asks the user's session bus to start the
// agent's D-Bus service (StartServiceByName), which the bus answers once the
// agent owns its name or has given up. busctl runs as the session's user with
// a minimal environment, never with the identity of a file the user controls
// nor with the whole environment of one of the user's processes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/logind/sdbus_helper.h"
#include "foundation/log/log.h"
#include "foundation/task/fut.h"

namespace daemon_impl {

inline constexpr const char* busctl_path = "/usr/bin/busctl";
// The fixed search path of the busctl process.
inline constexpr const char* busctl_search_path = "/usr/local/bin:/usr/bin:/bin";
// A start stays under way this long after busctl ended, for the agent to connect.
inline constexpr int64_t agent_connect_grace_ms = 500;

// Who busctl runs as, with what.
struct busctl_plan {
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // the user's, as initgroups would set them
    std::vector<std::string> args;
    std::vector<std::string> env; // "NAME=value", in the order of the names
};

// Finds the session's user and its graphical leader, which must run as that
// user, and reads the leader's environment. Fails with "cannot find leader"
// or "cannot find gui leader" (and the user lookup's texts); log lines go to
// log.
busctl_plan make_busctl_plan(const session_desc& session, const tarq::log_ctx& log);

// The agent starts under way, by logind session id; on os_queue only.
std::map<std::string, tarq::fut<bool>>& pending_agent_starts();

// On os_queue: enters the start in pending_agent_starts, then makes the plan
// and runs busctl on the background executor, off os_queue. The entry's
// future completes with false, and leaves the table, agent_connect_grace_ms
// after busctl ended or failed to start; a plan that cannot be made fails
// it with its failure. requester: the log prefix of the request.
tarq::fut<bool> start_session_agent(const session_desc& session, const std::string* requester);

} // namespace daemon_impl
