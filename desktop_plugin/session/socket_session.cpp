/*
 * Holds the host's objects for one connection and sends the plugin's commands over them. Commands
 * go directly over the host socket when the peer's version has a command channel and init_sent is
 * set, and otherwise through the host session's forward call. Once drop_host_objects has run, the
 * accessors return empty references and sends do nothing.
 */
#include "desktop_plugin/session/socket_session.h"

#include "codec/common/clipboard_driver.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/channel_framing.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/socket_notices.h"
#include "foundation/abi/host_session_ifc.h"
#include "foundation/abi/host_socket_ifc.h"
#include "foundation/abi/plugin_abi.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"

namespace desktop {

namespace {

constexpr tarq::log_ctx desktop_log("desktop");

// The returned reference takes over the one that state_node hands out, so no extra count is added;
// without a session it is empty.
tarq_abi::ref<plugin_abi::host_state_node> session_node(plugin_abi::host_session_ifc* s,
                                                        const std::string& path) {
    if (!s) return {};
    return tarq_abi::ref<plugin_abi::host_state_node>::adopt(
        s->state_node(tarq_abi::string_ops(), &path));
}

std::string read_connection_id(plugin_abi::host_session_ifc* s) {
    std::string id;
    if (s) s->connection_id(tarq_abi::string_out_ops(), &id);
    return id;
}

} // namespace

// The nodes and the connection id are read from the session parameter, not from host_session_, so
// they do not depend on the order in which the members are initialised.
socket_session::socket_session(plugin_abi::host_socket_ifc* socket,
                               plugin_abi::host_session_ifc* session, int32_t peer_version)
    : desktop_node_(session_node(session, framing::plugin_name)),
      connection_id_(read_connection_id(session)), host_socket_(socket), host_session_(session),
      caps_(tarq::make_refc<plugin_caps>()), root_node_(session_node(session, "")) {
    const framing::channel_modes m = framing::modes_for_version(peer_version);
    cmd_channel = m.cmd_channel;
    rfb_framing = m.rfb_framing;
    basic_channel = m.basic_channel;
    if (root_node_) root_node_->sync();
    TARQ_LOG(desktop_log, "channel virtuals basic=%1% CMD=%2% RFB=%3%", m.basic_channel,
             m.cmd_channel, m.rfb_framing);
}

socket_session::~socket_session() = default;

// Returns a counted reference taken under the mutex, so a caller can go on using the object while
// another thread runs drop_host_objects.
tarq_abi::ref<plugin_abi::host_session_ifc> socket_session::host_session() {
    tarq::lock_guard g(mutex_);
    return host_session_;
}

tarq_abi::ref<plugin_abi::host_socket_ifc> socket_session::host_socket() {
    tarq::lock_guard g(mutex_);
    return host_socket_;
}

void socket_session::drop_host_objects() {
    tarq_abi::ref<plugin_abi::host_socket_ifc> socket;
    tarq_abi::ref<plugin_abi::host_session_ifc> session;
    {
        // Moving empties the members under the mutex, while the final release, which may run host
        // code, waits for the end of the function.
        tarq::lock_guard g(mutex_);
        socket = std::move(host_socket_);
        session = std::move(host_session_);
    }
    // Released here, outside the mutex.
}

void socket_session::send(netbuf& data) {
    if (auto s = host_socket()) s->send(data.handle());
}

void socket_session::forward_via_host(netbuf& data) {
    if (auto s = host_session()) s->forward(data.handle());
}

// The direct path frames the caller's packet in place, so packet is changed afterwards; the other
// path builds a separate one.
void socket_session::send_command(netbuf& packet) {
    if (cmd_channel && init_sent) {
        framing::frame_command(packet);
        send(packet);
        return;
    }
    netbuf out = framing::forwarded_command(packet);
    forward_via_host(out);
}

// Makes the same choice of path as send_command, but the forwarded form is the bare name, without
// the string encoding of a packet.
void socket_session::send_text_command(const std::string& name) {
    if (cmd_channel && init_sent) {
        netbuf packet;
        netbuf_packet::push_string(packet, name);
        framing::frame_command(packet);
        send(packet);
        return;
    }
    netbuf bare = netbuf::from_string(name);
    forward_via_host(bare);
}

// Pushed in reverse, as packets are popped from the end: for ("handles", "restart_active", true)
// the reader gets "handles", then "restart_active", then true.
void socket_session::send_handle(const std::string& command, const std::string& name, bool value) {
    netbuf packet;
    netbuf_packet::push_bool(packet, value);
    netbuf_packet::push_string(packet, name);
    netbuf_packet::push_string(packet, command);
    send_command(packet);
}

// A count of 3 sends "remote_stream_pause" with the 3 beneath it, 0 sends the name alone, and a
// negative count sends "remote_stream_play".
void socket_session::send_remote_stream_state(int32_t count) {
    if (count > 0) {
        netbuf packet;
        netbuf_packet::push_int32(packet, count);
        netbuf_packet::push_string(packet, "remote_stream_pause");
        send_command(packet);
    } else {
        send_text_command(count == 0 ? "remote_stream_pause" : "remote_stream_play");
    }
}

void socket_session::report_activity(bool flag) {
    if (auto s = host_session()) s->activity(stream_holders.load(), flag, view_holders.load());
}

// The key is the plugin name, a dot and the setting's name, read from the root node; an absent
// setting gives an empty string.
std::string socket_session::setting(const std::string& name) {
    return host_state::get_as_string(root_node_.get(),
                                     std::string(framing::plugin_name) + "." + name);
}

// Only the message to the peer and the local notice depend on notify; the bookkeeping and the
// clearing below happen either way. The peer pops "clipboard", then to_stream, then enabled.
void socket_session::set_clipboard_enabled(bool to_stream, bool enabled, bool notify) {
    if (notify) {
        netbuf packet;
        netbuf_packet::push_bool(packet, enabled);
        netbuf_packet::push_bool(packet, to_stream);
        netbuf_packet::push_string(packet, "clipboard");
        send_command(packet);
        if (auto s = host_session())
            hand_notice(s.get(), {{"text", enabled ? "enabled clipboard." : "disabled clipboard."},
                                  {"translate", "true"}});
    }
    // Records use of the clipboard only when it is being enabled; disabling it later leaves the
    // mark set.
    if (flags::clear_clipboard_at_end.enabled() && enabled) {
        tarq::lock_guard g(mutex_);
        if (to_stream)
            clipboard_used_view = true;
        else
            clipboard_used_stream = true;
    }
    if (!enabled) {
        // Clears the local clipboard; without a driver there is nothing to clear.
        try {
            // A failing driver must not make the switch-off itself fail, so exceptions end here
            // with a log entry.
            if (auto driver = vask::alloc_clipboard_driver()) driver->set_text("");
        } catch (...) {
            tarq::log_dropped("desktop", "without a clipboard driver there is nothing to clear");
        }
    }
}

} // namespace desktop
