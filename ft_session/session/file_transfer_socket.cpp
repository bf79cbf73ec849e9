/*
 * Connects one host socket to a transfer session. Incoming data goes to the transfer engine first
 * and, if that throws, is read again as a command that changes the session's caps, publishes state
 * on the plug-in node, starts a send or feeds the file manager. In the other direction,
 * options_state_callback turns commands from the local node into sends or a request to the peer.
 * Both paths share session_, which create must set up before anything is subscribed.
 */
#include "ft_session/session/file_transfer_socket.h"

#include "foundation/abi/host_session_ifc.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/engine_flags.h"
#include "ft_session/audit/audit.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/file_manager/file_ops.h"
#include "ft_session/session/ioctl.h"
#include "ft_session/session/socket_flags.h"
#include "ft_session/session/transfer_session.h"

namespace {

constexpr tarq::log_ctx recv_log("ft_recv");
constexpr tarq::log_ctx close_log("ft_close");
// The host session's number from which it takes the audit level itself.
constexpr int32_t min_number_for_audit_level = 10;

// Items that are not strings are skipped, so ["a", 5, "b"] gives "a" and "b"; a payload that is no
// array gives an empty list.
std::vector<std::string> string_items(const zarnjson::element& payload) {
    std::vector<std::string> items;
    if (const auto* list = payload.array_items())
        for (const auto& item : *list) {
            std::string text;
            if (item.get_string(text)) items.push_back(std::move(text));
        }
    return items;
}

} // namespace

tarq::refc_obj<file_transfer_socket>
file_transfer_socket::create(plugin_abi::host_session_ifc* host_session,
                             plugin_abi::host_socket_ifc* host_socket) {
    tarq::refc_obj<file_transfer_socket> s(new file_transfer_socket);
    s->session_ = tarq::make_refc<ft::transfer_session>(host_session, host_socket);
    s->is_client_ = s->session_->is_client();
    s->session_->init();
    // With the flag off file_ops_ stays null, which is why close tests it and the "rpc" command
    // checks the same flag.
    if (ft::flags::list_and_file_commands.enabled())
        s->file_ops_ = ft_file::file_ops::alloc_file_ops(
            s->session_, ft_common::v4_impl::make(s->session_.get()));
    // The callback holds the session, not the socket, so it does not keep the socket alive.
    s->options_ = tarq::make_refc<options_state_callback>(s->session_);
    const auto node = ft_common::open_state(s->session_->plugin_node(), "");
    s->options_->set_node(node.get());
    // Subscribing needs the node set above; the names are the ones handle tells apart.
    for (const char* name : {"request", "send", "sync", "select"})
        s->options_->subscribe(name);
    return s;
}

file_transfer_socket::~file_transfer_socket() {
    // session_ is still null when create failed while making it.
    if (session_) session_->drop_transfers();
}

void file_transfer_socket::close() {
    // Nothing thrown may reach the host; a second close finds no audit object.
    try {
        // Unsubscribing comes first, so that no local command starts a new send while the file
        // manager and the session shut down.
        options_->unsubscribe_all();
        if (file_ops_) file_ops_->close();
        session_->shutdown();
    } catch (const tarq::exception& e) {
        TARQ_LOG(close_log, "close failed: %1%", e.what());
    } catch (...) {
        TARQ_LOG(close_log, "close failed");
    }
}

// Returns 0 on both paths, so the host does not learn from the result whether the packet was
// understood.
int32_t file_transfer_socket::receive(netbuf_handle data) {
    try {
        netbuf packet;
        packet.assign_handle(data);
        try {
            ft_impl::on_socket_packet(packet, session_);
            return 0;
        } catch (...) {
            // Every command arrives here, so silent; it is read from a fresh copy.
        }
        // The engine may have consumed part of the first packet before it threw, so the command
        // has to be read from the start again.
        netbuf command;
        command.assign_handle(data);
        on_command(command);
    } catch (...) {
        tarq::log_dropped("ft_recv",
                          "a malformed command or a missing host object changes nothing");
    }
    return 0;
}

void file_transfer_socket::on_command(netbuf& packet) {
    std::string word;
    netbuf_packet::pop_string(packet, word);
    TARQ_LOG(recv_log, "command %1%", word);
    // Packets with another leading word end here, and an ioctl name not listed below has no
    // effect.
    if (word != ft::ioctl_word) return;
    std::string name;
    netbuf_packet::pop_string(packet, name);
    TARQ_LOG(recv_log, "ioctl %1%", name);
    // Only zip can be switched both ways; the other caps set here stay on once the peer has
    // announced them.
    auto& caps = session_->caps;
    if (name == "zip_on") {
        caps.zip = true;
    } else if (name == "zip_off") {
        caps.zip = false;
    } else if (name == "use_options") {
        caps.use_options = true;
    } else if (name == "can_show_send_dialog") {
        caps.can_show_send_dialog = true;
    } else if (name == "pre_shutdown") {
        caps.pre_shutdown = true;
    } else if (name == "has_rpc") {
        if (!ft::flags::list_and_file_commands.enabled()) return;
        caps.has_rpc = true;
        // Also published on the plug-in node, where code without access to caps can read it.
        plugin::state::set_bool(session_->plugin_node(), "has_rpc", true);
    } else if (name == "has_rpc_v2") {
        if (ft_impl::flags::names_with_slashes.enabled()) caps.has_rpc_v2 = true;
    } else if (name == "permissions") {
        if (ft::flags::feedback_when_disabled.enabled() && is_client_) on_permissions(packet);
    } else if (name == "audit_level") {
        if (ft::flags::audit_level_on_client.enabled() && is_client_) on_audit_level(packet);
    } else if (name == "show_send_dialog") {
        // The peer's counterpart to the local "request" command; it starts the same asking send as
        // a local "select".
        ft_impl::start_send(session_, {.ask = true, .type = ft_impl::plain_transfer, .files = {}});
    } else if (name == "rpc") {
        if (ft::flags::list_and_file_commands.enabled()) file_ops_.get()->on_rpc(packet);
    }
}

void file_transfer_socket::on_permissions(netbuf& packet) {
    bool peer_send_disabled = false, peer_recv_disabled = false;
    netbuf_packet::pop_bool(packet, peer_send_disabled);
    netbuf_packet::pop_bool(packet, peer_recv_disabled);
    auto& caps = session_->caps;
    plugin::state::set_bool(session_->plugin_node(), "permissions.send",
                            !(caps.send_disabled || peer_recv_disabled));
    plugin::state::set_bool(session_->plugin_node(), "permissions.recv",
                            !(caps.recv_disabled || peer_send_disabled));
}

void file_transfer_socket::on_audit_level(netbuf& packet) {
    int64_t level = 0;
    netbuf_packet::pop_int64(packet, level);
    // Without the flag the level is only stored as node state, and the host session is not asked.
    if (!ft::flags::audit_level_to_object.enabled()) {
        plugin::state::set_int(session_->plugin_node(), "audit.audit_level_deprecated", level);
        return;
    }
    auto host = session_->host_session();
    // A host session with number 9 is left alone and the level is dropped; from 10 on it receives
    // the level.
    if (host.operator->()->number() >= min_number_for_audit_level) host->set_audit_level(level);
}

// ---- options_state_callback ------------------------------------------------------

file_transfer_socket::options_state_callback::options_state_callback(
    const tarq::refc_obj<ft::transfer_session>& session)
    : plugin::state_callback_proxy(nullptr, nullptr), session_(session) {}

file_transfer_socket::options_state_callback::~options_state_callback() = default;

zarnjson::element
file_transfer_socket::options_state_callback::handle(const std::string& name,
                                                     const zarnjson::element& payload) {
    // Both take the files from the payload and start without asking; only the transfer type
    // differs.
    if (name == "send" || name == "sync") {
        ft_impl::start_send(
            session_, {.ask = false,
                       .type = name == "sync" ? ft_impl::synchronisation : ft_impl::plain_transfer,
                       .files = string_items(payload)});
    } else if (name == "select") {
        ft_impl::start_send(session_, {.ask = true, .type = ft_impl::plain_transfer, .files = {}});
    } else if (name == "request") {
        // Fails unless the peer has announced "can_show_send_dialog", so the request is not sent
        // to a peer that could not act on it.
        if (!session_->caps.can_show_send_dialog) tarq::raise_error_in("handle_callback");
        ft::send_ioctl(*session_, "show_send_dialog");
    }
    // Success carries no data: the commands answer with an empty element, as does a name not
    // handled above.
    return zarnjson::element();
}
