// The session agent process ("--service-agent"): one per graphical session,
// running as its user, carrying out the root service's commands there.
#pragma once

#include <cstdint>

namespace daemon_impl {

// The process exit code: daemon_exit::ok when the conversation ended,
// proxy_version_printed, agent_v2_off or agent_start_failed.
int32_t agent_main();

} // namespace daemon_impl
