// The session agent process ("--service-agent"): one per graphical session,
// running as its user, carrying out the root service's commands there.
#pragma once

#include <cstdint>
#include <string>

namespace daemon_impl {

// The process exit code: daemon_exit::ok when the conversation ended,
// proxy_version_printed, agent_v2_off or agent_start_failed.
int32_t agent_main();

// The agent's lock: in the session's runtime folder (XDG_RUNTIME_DIR) when it
// is a real folder that only this user may write, else in "/tmp"; named
// after the bus name and the session.
std::string agent_lock_path(const std::string& session_id);

} // namespace daemon_impl
