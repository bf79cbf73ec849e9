// The engine's dispatcher: every netbuf from the peer comes here first. A
// start packet creates a receiving transfer after the permission checks;
// every other packet goes to the transfer registered under its id. Runs on
// the delivering host thread: only the registry is touched here.
#include "foundation/abi/plugin.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/transfer/engine_flags.h"
#include "ft_engine/transfer/transfer_impl.h"
#include "ft_engine/transfer/wire_basics.h"
#include "ft_session/session/socket_flags.h"
#include "ft_session/session/transfer_session.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr const char* login_required =
    "User account login is required on the remote computer to transfer files.";
constexpr const char* no_permission =
    "You do not have permission to transfer files in this direction.";
constexpr const char* bad_location = "Unable to transfer the file to the specified location.";

struct start_fields {
    uint64_t total = 0;
    int32_t type = plain_transfer;
    bool sync = false, remote_dialogs = false, all_read = false;
    std::string destination, request_key;
};

// The total size must be there; the later fields are optional and their
// failures ignored (an older peer sends only the first two).
start_fields read_start(netbuf& packet) {
    start_fields f;
    netbuf_packet::pop_ulong(packet, f.total);
    try {
        netbuf_packet::pop_bool(packet, f.sync);
        f.type = f.sync ? synchronisation : plain_transfer;
        if (ft::flags::destination_and_status.enabled()) {
            netbuf_packet::pop_int32(packet, f.type);
            netbuf_packet::pop_string(packet, f.destination);
            netbuf_packet::pop_bool(packet, f.remote_dialogs);
            netbuf_packet::pop_string(packet, f.request_key);
            f.all_read = true;
        }
    } catch (const tarq::exception&) {
    }
    return f;
}

// Collapses "//" runs and a trailing "/"; true when the path changed.
bool normalise_destination(std::string& path) {
    const std::string before = path;
    for (std::size_t at; (at = path.find("//")) != std::string::npos;)
        path.erase(at, 1);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path != before;
}

// A file-manager start is taken only when this side asked for it (its
// request key is one this side stored) or the user lets the peer manage
// files here; a peer's own word in the packet is never enough.
bool file_manager_start_allowed(ft::transfer_session& session, const start_fields& f) {
    if (!f.request_key.empty() && session.has_value(f.request_key)) return true;
    return plugin::state::get_as_string(session.plugin_node(),
                                        "permissions.files_managed_remotely") == "true";
}

void on_start_packet(const tarq::refc_obj<ft::transfer_session>& session, const std::string& id,
                     netbuf& packet) {
    auto& s = *session.raw();
    const start_fields f = read_start(packet);
    auto transfer = tarq::make_refc<transfer_impl>(session, transfer_impl::next_number());
    // The receiver's questions go where the sender's do not.
    transfer->set_received_start(f.total, flags::log_cancel_to_chat.enabled()
                                              ? !f.remote_dialogs
                                              : f.all_read && !f.remote_dialogs);
    if (f.type < 0 || f.type > remote_file_manager) {
        TARQ_LOG(ft_log, "wrong transfer_type received %1%", f.type);
        send_ack_abort(s, id, reason_invalid);
        return;
    }
    const bool inactive = false; // a desktop session of this system is always active
    const bool no_permission_here =
        f.type == remote_file_manager && !file_manager_start_allowed(s, f);
    const bool refused = s.caps.recv_disabled || inactive || no_permission_here;
    std::string destination = f.destination;
    if (!refused && normalise_destination(destination) && ft::flags::names_with_slashes.enabled() &&
        s.caps.has_rpc_v2) {
        netbuf text;
        netbuf_packet::push_string(text, bad_location);
        send_ack_abort(s, id, reason_user_abort, &text);
        return;
    }
    std::string event_group;
    if (flags::eventlog_backend.enabled() && !f.request_key.empty())
        event_group = s.take_value(f.request_key);
    transfer->setup(false, static_cast<transfer_type>(f.type), event_group, destination, id);
    if (refused) {
        TARQ_LOG(ft_log, "file transfer is disabled %1%", 1);
        netbuf text;
        if (no_permission_here) netbuf_packet::push_string(text, no_permission);
        (void)login_required;
        send_ack_abort(s, id, reason_disabled, no_permission_here ? &text : nullptr);
        transfer->post([t = transfer.raw()] {
            t->report_cancel(false);
            t->remove();
        });
        return;
    }
    s.register_transfer(transfer);
    transfer->start_stall_watch();
    transfer->hold_packets();
    transfer->post([t = transfer.raw(), destination, key = f.request_key] {
        t->recv_start(destination, key);
    });
}

} // namespace

void on_socket_packet(const netbuf& received, const tarq::refc_obj<ft::transfer_session>& session) {
    netbuf packet(received);
    int64_t type = 0;
    std::string id;
    netbuf_packet::pop_int64(packet, type);
    netbuf_packet::pop_string(packet, id);
    auto& s = *session.raw();
    if (type == packet_start) {
        on_start_packet(session, id, packet);
        return;
    }
    tarq::refc_obj<ft::transfer_ifc> transfer;
    if (type == packet_notification && flags::report_saved.enabled()) {
        if ((transfer = s.find_transfer("send_" + id))) transfer->on_notification(packet);
        return;
    }
    if (type == packet_ack || type == packet_option) {
        transfer = s.find_transfer("send_" + id);
        if (!transfer) transfer = s.find_transfer("recv_" + id);
    } else if (type == packet_header || type == packet_data || type == packet_digest) {
        transfer = s.find_transfer("recv_" + id);
    }
    if (transfer) {
        transfer->on_packet(type, packet);
        return;
    }
    int64_t reason = -1;
    if (type == packet_ack) try {
            netbuf copy(packet);
            netbuf_packet::pop_int64(copy, reason);
        } catch (const tarq::exception&) {
            reason = -1;
        }
    // An abort that answers an unknown id would bounce between the sides.
    if (type == packet_ack && reason == reason_invalid) return;
    TARQ_LOG(ft_log, "unknown msg %1%(%2%) on %3%", type, reason, id);
    send_ack_abort(s, id, reason_invalid);
}

} // namespace ft_impl
