// The agent proxy the root service starts and stops: the agent acceptor, the
// D-Bus session service file that lets session buses start agents, and the
// watch of seat0 that follows the console.
#pragma once

#include <mutex>

#include "daemon/agents/proxy_handler.h"
#include "daemon/logind/sd_bus_api.h"
#include "daemon/os/os_sys.h"

namespace daemon_impl {

class os_sys_agents_impl final : public os_sys_agents {
  public:
    static os_sys_agents_impl& instance();

    // Opens logind (its failures pass on), makes the acceptor (again every
    // 2 s while its socket cannot be opened) and writes the D-Bus session
    // service file.
    void start();
    // Starts the accept loop (once there is an acceptor) and, once, the
    // seat0 watch with its event loop.
    bool watch_seat();
    // Deletes the D-Bus session service file and stops the acceptor.
    void stop() override;
    void reserved() {}

    // The seat0 signal handler; null restores the built-in one, which hands
    // the console's changes to the console monitor.
    static void set_seat_handler(sd_bus_message_handler_t handler);

  private:
    void open_channel();
    static void run_acceptor(const tarq::refc_obj<proxy_handler>& acceptor);

    std::mutex mutex_;
    tarq::refc_obj<proxy_handler> acceptor_;
    bool serving_ = false; // watch_seat has come: a new acceptor runs at once
    bool stopped_ = false;
};

class session_layer;
// The session side of the root service: commands through the session agents
// (os_sys_impl_v2) and this agent proxy.
session_layer& agent_session_layer();

} // namespace daemon_impl
