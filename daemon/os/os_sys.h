// The process layer of the service: the first interface, which the service
// still calls, answered by an adapter over the second one once the service
// switches to it. The second one, over the session agents, is os_sys_impl_v2.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/proc/os_proc_cb.h"
#include "foundation/base/refcount.h"
#include "foundation/task/executor.h"
#include "foundation/task/fut.h"

namespace daemon_impl {

struct pipe_info;
using options_map = std::map<std::string, std::string>;

class os_sys {
  public:
    virtual ~os_sys() = default;
    // Completes with the command's exit status.
    virtual tarq::fut<int> run(const std::string& instance_id, const options_map& options,
                               const std::string& binary, const std::vector<std::string>& args) = 0;
    // Completes when the caller's already running process ends.
    virtual tarq::fut<int> running(const pipe_info& caller, const options_map& options) = 0;

    // Before the switch: the built-in one, whose futures fail with "not implemented".
    static os_sys& instance();
};

// Runs commands in user sessions; every operation returns at once and
// reports through the callbacks.
class os_sys_v2 {
  public:
    virtual void start(const tarq::refc_obj<os_proc_cb>& callback, const options_map& options,
                       const std::string& binary, const std::vector<std::string>& args) = 0;
    virtual tarq::refc_obj<os_proc_ctrl>
    start_with_control(const tarq::refc_obj<os_proc_cb>& callback, const options_map& options,
                       const std::string& binary, const std::vector<std::string>& args) = 0;
    virtual void attach(const pipe_info& caller, const tarq::refc_obj<os_proc_cb>& callback,
                        const options_map& options) = 0;

    // A new first-version interface over this one.
    std::unique_ptr<os_sys> v1();

    // Null before the switch.
    static os_sys_v2* instance();

  protected:
    ~os_sys_v2() = default;
};

// The agents of the user sessions, as the service stops them.
class os_sys_agents {
  public:
    virtual void stop() = 0;

    // Null before the switch.
    static os_sys_agents* instance();

  protected:
    ~os_sys_agents() = default;
};

// The serial executor of process control and session changes.
tarq::executor_pair os_queue();

// Runs fn on executor after delay_ms; id, when given, gets the timer's handle.
// A failure to schedule is thrown and fn dropped.
void post_delayed(const tarq::executor_pair& executor, int64_t delay_ms, std::function<void()> fn,
                  int64_t* id = nullptr);

// Once per process; a second call changes nothing.
void switch_to_os_sys_v2(os_sys_v2& v2, os_sys_agents& agents);

// Stops the agents, then waits at most 400 ms for the tasks already queued on
// os_queue to run. Failures and the time-out are ignored.
void stop_agents_and_flush(os_sys_agents& agents);

} // namespace daemon_impl
