// Ending what a command left behind: every command runs as the leader of a
// process group of its own, and what it forks stays in that group.
#pragma once

#include <sys/types.h>

namespace daemon_impl {

// SIGKILL to every process of the group led by (or once led by) `group` that
// runs as `uid`, each through a pidfd taken before its group and owner are
// read, so that a pid used again is never hit. For the service, which is not
// the parent of an agent's commands: when their agent is gone their leader
// may be gone as well. Returns how many were signalled.
int end_process_group(pid_t group, uid_t uid);

} // namespace daemon_impl
