// Watching a process that runs already and is not our child, such as the
// caller of a start that asked to be taken as the instance's first run. It is
// held through a pidfd, so that neither the watch nor a terminate can reach
// another process that later gets the same pid.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/proc/os_proc_cb.h"

namespace daemon_impl {

// Reports "null process provided" for pid 0 and "invalid process provided"
// for one that does not exist, both before returning; otherwise session (when
// given) and started, then stopped with 0 once the process has ended, whose
// status is not ours to read. The watch occupies one pool thread.
tarq::refc_obj<os_proc_ctrl> attach_process(int64_t pid,
                                            const tarq::refc_obj<os_proc_cb>& callbacks,
                                            const std::string& session);

} // namespace daemon_impl
