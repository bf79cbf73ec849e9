// desktop_socket::restart_enabled_changed: the watcher of the host's
// "restart_enabled" in the session's root (restart_resume.cpp). A 0 there ends
// restart and resume and tells the peer. Holds its socket until it is dropped.
#pragma once

#include "desktop_plugin/plugin/object_counters.h"
#include "desktop_plugin/session/desktop_socket.h"
#include "foundation/abi/plugin.h"
#include "foundation/abi/plugin_abi.h"

class desktop_socket::restart_enabled_changed final
    : public plugin::abi_object<plugin_abi::state_notify_ifc> {
  public:
    restart_enabled_changed(plugin_abi::host_state_node* root, tarq::refc_obj<desktop_socket> s)
        : socket_(std::move(s)) {
        root_.assign(root);
    }
    // On the host's thread: only posts.
    void notify() override;
    void register_watch(bool on);

  private:
    tarq::live_count live_{desktop::restart_watcher_count};
    tarq_abi::ref<plugin_abi::host_state_node> root_;
    tarq::refc_obj<desktop_socket> socket_;
};
