// Running a program as the daemon does for itself: start_process on a thread
// of the background executor with its reports through os_proc_cb, and
// run_process_sync to the end on the calling thread.
#pragma once

#include <string>
#include <vector>

#include "daemon/proc/os_proc_cb.h"

namespace daemon_impl {

// Returns at once; the run occupies one pool thread for the child's life.
// A non-empty session text is reported through `session` before `started`.
tarq::refc_obj<os_proc_ctrl> start_process(const tarq::refc_obj<os_proc_cb>& callbacks,
                                           const std::string& executable,
                                           const std::vector<std::string>& args,
                                           const std::string& session);

// The body of start_process's task.
void run_process(const tarq::refc_obj<os_proc_ctrl>& control,
                 const tarq::refc_obj<os_proc_cb>& callbacks, const std::string& executable,
                 const std::vector<std::string>& args, const std::string& session);

// limit_s bounds each wait for output (0: none). The result is also given to
// `stopped`, last: the status, -1 when the run failed or the child did not end.
int run_process_sync(simple_proc& callbacks, const std::string& executable,
                     const std::vector<std::string>& args, int limit_s);

} // namespace daemon_impl
