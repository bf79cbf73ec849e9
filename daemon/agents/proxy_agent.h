// The agent's end of the conversation: the commands the service asked it to
// run, keyed by command id, and their status reports back to the service.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/proc/os_proc_cb.h"
#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"

class netbuf;

namespace daemon_impl {

// Where the agent's messages go: the servant while the conversation runs.
class agent_link {
  public:
    // Fails with "cannot send".
    virtual void send(const netbuf& packet) = 0;

  protected:
    ~agent_link() = default;
};

// The agent's end as the servant drives it.
class proxy_agent : public tarq::refc_obj_class {
  public:
    // One message from the service. "stop_agent" terminates every command and
    // then fails with "stopping agent", which ends the conversation.
    virtual void received(netbuf& packet) = 0;
    // Reports of the commands go to link while attached; dropped otherwise.
    virtual void attach(agent_link* link) = 0;
    // Detaches and forgets every command without terminating it.
    virtual void detach() = 0;
};

class proxy_agent_impl final : public proxy_agent {
  public:
    // Starts binary with args in the agent's session and returns its control.
    using runner = std::function<tarq::refc_obj<os_proc_ctrl>(
        const tarq::refc_obj<os_proc_cb>& callback, const std::string& binary,
        const std::vector<std::string>& args)>;

    // Null runner: the process runner, with the agent's environment.
    explicit proxy_agent_impl(runner run = nullptr);

    void received(netbuf& packet) override;
    void attach(agent_link* link) override;
    void detach() override;

    // The status report of command_id: status holds its values and its word.
    void send_status(netbuf status, const std::string& command_id);
    void forget(const std::string& command_id);
    tarq::rec_mutex& mutex() { return mutex_; }

  private:
    void start_command(const std::string& id, netbuf& packet);

    runner run_;
    tarq::rec_mutex mutex_; // the command table and the link; terminate is called outside it
    std::map<std::string, tarq::refc_obj<os_proc_ctrl>> commands_;
    agent_link* link_ = nullptr;
};

} // namespace daemon_impl
