// The second process layer: package commands run in a user's graphical
// session by that session's agent. A session without a connected agent has
// its agent started by D-Bus activation on the user's session bus, once for
// all the requests that wait for it, and is looked at once more.
#pragma once

#include <string>
#include <vector>

#include "daemon/os/os_sys.h"

namespace daemon_impl {

// A session's connected agent, as the process layer hands it a command.
class session_agent : public tarq::refc_obj_class {
  public:
    // The agent side's control of the new command; null when the connection
    // is gone, which has then reported "agent gone" to callbacks.
    virtual tarq::refc_obj<os_proc_ctrl> run_control(const tarq::refc_obj<os_proc_cb>& callbacks,
                                                     const options_map& options,
                                                     const std::string& binary,
                                                     const std::vector<std::string>& args) = 0;
};

// The agent registry as the process layer asks it; called on os_queue.
class agent_directory {
  public:
    // The agent serving session_id, null when none is connected.
    virtual tarq::refc_obj<session_agent> find_agent(const std::string& session_id) = 0;

  protected:
    ~agent_directory() = default;
};

// Null restores the built-in directory, the agent registry.
void set_agent_directory(agent_directory* directory);
agent_directory& current_agent_directory();

class os_sys_impl_v2 final : public os_sys_v2 {
  public:
    static os_sys_impl_v2& instance();

    void start(const tarq::refc_obj<os_proc_cb>& callback, const options_map& options,
               const std::string& binary, const std::vector<std::string>& args) override;
    tarq::refc_obj<os_proc_ctrl> start_with_control(const tarq::refc_obj<os_proc_cb>& callback,
                                                    const options_map& options,
                                                    const std::string& binary,
                                                    const std::vector<std::string>& args) override;
    void attach(const pipe_info& caller, const tarq::refc_obj<os_proc_cb>& callback,
                const options_map& options) override;
};

} // namespace daemon_impl
