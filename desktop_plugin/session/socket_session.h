// desktop::socket_session: the state of one connection shared by the desktop
// socket, its transports and its runners: the host's socket and session
// objects, the channel modes, the peer's capabilities and the state nodes.
//
// The mutex guards the host references and the clipboard-used pair (and the
// socket's stream map); it is never held across a call into the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "desktop_plugin/session/plugin_caps.h"
#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"

class netbuf;

namespace plugin_abi {
class host_session_ifc;
class host_socket_ifc;
class host_state_node;
} // namespace plugin_abi

namespace desktop {

class socket_session : public tarq::refc_obj_class {
  public:
    socket_session(plugin_abi::host_socket_ifc* socket, plugin_abi::host_session_ifc* session,
                   int32_t peer_version);
    ~socket_session() override;

    // Host socket slot 3; nothing once the socket is gone.
    void send(netbuf& data);
    // Host session slot 11; nothing once the session object is gone.
    void forward_via_host(netbuf& data);
    // A packet ending with its command word: the "c" channel once the initial
    // data left and the peer has one, else forwarded by the host.
    void send_command(netbuf& packet);
    // A command without arguments.
    void send_text_command(const std::string& name);
    void send_handle(const std::string& command, const std::string& name, bool value);
    // "remote_stream_pause" (with the position when above 0) or, for -1, "remote_stream_play".
    void send_remote_stream_state(int32_t count);
    // Host session slot 15.
    void report_activity(bool flag);
    void set_clipboard_enabled(bool to_stream, bool enabled, bool notify);

    // Counted host references; null after drop_host_objects.
    tarq_abi::ref<plugin_abi::host_session_ifc> host_session();
    tarq_abi::ref<plugin_abi::host_socket_ifc> host_socket();
    void drop_host_objects();

    // A setting or permission under "desktop." of the session's root state,
    // as text ("view_control" reads "desktop.view_control").
    std::string setting(const std::string& name);
    bool permitted(const std::string& name) { return setting(name) == "true"; }

    plugin_abi::host_state_node* desktop_node() const { return desktop_node_.get(); }
    plugin_abi::host_state_node* root_node() const { return root_node_.get(); }
    const std::string& connection_id() const { return connection_id_; }
    plugin_caps& caps() { return *caps_; }
    tarq::rec_mutex& mutex() { return mutex_; }

    // The channel bytes: set at construction; rfb_framing also by the peer's
    // "rfb_virtual", init_sent once the initial data left.
    std::atomic<bool> cmd_channel{false}, rfb_framing{false}, basic_channel{false},
        init_sent{false};
    // Holders of the runners' presence entries: non-zero while sharing / viewing.
    std::atomic<uint32_t> stream_holders{0}, view_holders{0};
    // Whether the clipboard was enabled for a viewed / shared stream (under the mutex).
    bool clipboard_used_view = false, clipboard_used_stream = false;

  private:
    tarq_abi::ref<plugin_abi::host_state_node> desktop_node_;
    tarq::rec_mutex mutex_;
    std::string connection_id_;
    tarq_abi::ref<plugin_abi::host_socket_ifc> host_socket_;
    tarq_abi::ref<plugin_abi::host_session_ifc> host_session_;
    tarq::refc_obj<plugin_caps> caps_;
    tarq_abi::ref<plugin_abi::host_state_node> root_node_;
};

} // namespace desktop
