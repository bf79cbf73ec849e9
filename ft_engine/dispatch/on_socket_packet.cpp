// The engine's dispatcher: every netbuf from the peer comes here first. A
// start packet creates a receiving transfer after the permission checks;
// every other packet goes to the transfer registered under its id. Runs on
// the delivering host thread: only the registry is touched here.
#include "foundation/abi/plugin.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/recv/receiver.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr const char* login_required =
    "User account login is required on the remote computer to transfer files.";
constexpr const char* no_permission =
    "You do not have permission to transfer files in this direction.";
constexpr const char* bad_location = "Unable to transfer the file to the specified location.";

// A file-manager start is taken only when this side asked for it (its
// request key is one this side stored) or the user lets the peer manage
// files here; a peer's own word in the packet is never enough.
bool file_manager_start_allowed(engine_host& session, const start_fields& f) {
    if (!f.request_key.empty() && session.has_value(f.request_key)) return true;
    return plugin::state::get_as_string(session.plugin_node(),
                                        "permissions.files_managed_remotely") == "true";
}

// The refusal of a start, with its text when it has one. Before the
// file-manager permission check, only a disabled receiver or an inactive
// desktop session refuse, before any transfer is made.
void refuse_start(engine_host& s, const std::string& id, bool inactive, bool no_permission_here) {
    TARQ_LOG(ft_log, "file transfer is disabled %1%", 1);
    const char* text = nullptr;
    if (inactive && flags::disable_when_inactive.enabled())
        text = login_required;
    else if (no_permission_here)
        text = no_permission;
    const netbuf payload = abort_text_payload(text ? text : "");
    send_ack_abort(s, id, reason_transfer_disabled, text ? &payload : nullptr);
}

void on_start_packet(const tarq::refc_obj<engine_host>& session, const std::string& id,
                     netbuf& packet) {
    auto& s = *session.raw();
    const start_read read = read_start(packet, flags::destination_and_status.enabled());
    const start_fields& f = read.fields;
    // A second start under a running transfer's id would take its packets:
    // the running one goes on and the start is dropped.
    if (const auto running = s.find_transfer("recv_" + id); running && running->accepts_data()) {
        TARQ_LOG(ft_log, "start for running transfer %1% dropped", id);
        return;
    }
    const bool check_permission = flags::check_fm_permission.enabled();
    if (!check_permission) {
        const bool inactive = ft_misc::win_session_inactive();
        if (s.capabilities().recv_disabled || inactive) {
            refuse_start(s, id, inactive && !s.capabilities().recv_disabled, false);
            return;
        }
    }
    // A peer's starts cost this side memory and folders: only so many at once.
    if (s.transfer_holders().load() >= limits().transfers_per_connection) {
        TARQ_LOG(ft_log, "too many transfers, start %1% refused", id);
        send_ack_abort(s, id, reason_transfer_disabled);
        return;
    }
    if (f.transfer_type < 0 || f.transfer_type > remote_file_manager) {
        TARQ_LOG(ft_log, "wrong transfer_type received %1%", f.transfer_type);
        send_ack_abort(s, id, reason_invalid_message);
        return;
    }
    const bool remote_dialogs = receiver_remote_dialogs(read, flags::fix_cancel_logging.enabled());
    const bool inactive = check_permission && ft_misc::win_session_inactive();
    // A plain transfer whose questions go to the peer is checked too, unless
    // simple transfers are exempt.
    const bool checked = f.transfer_type == remote_file_manager ||
                         (!flags::simple_transfer_unchecked.enabled() && remote_dialogs);
    const bool no_permission_here =
        check_permission && checked && !file_manager_start_allowed(s, f);
    const bool refused =
        check_permission && (s.capabilities().recv_disabled || inactive || no_permission_here);
    std::string destination = f.destination;
    if (!refused && process_path(destination) && flags::names_with_slashes.enabled() &&
        s.capabilities().has_rpc_v2) {
        const netbuf text = abort_text_payload(bad_location);
        send_ack_abort(s, id, reason_user_aborted, &text);
        return;
    }
    // Every later refusal has a transfer to remove: the host's controls hold it.
    auto transfer = tarq::make_refc<transfer_impl>(session, transfer_impl::next_number(),
                                                   transfer_side::receiving);
    // The receiver's questions go where the sender's do not.
    transfer->set_received_start(f.total_size, remote_dialogs);
    std::string event_group;
    if (flags::eventlog_backend.enabled() && !f.request_key.empty())
        event_group = s.take_value(f.request_key);
    transfer->setup(static_cast<transfer_type>(f.transfer_type), event_group, destination, id);
    if (refused) {
        refuse_start(s, id, inactive, no_permission_here);
        transfer->post([t = transfer.raw()] {
            t->report_cancel(false);
            t->remove();
        });
        return;
    }
    s.register_transfer(transfer);
    transfer->start_stall_watch();
    // Packets wait until the start is acknowledged: settling the destination may ask the user.
    transfer->post([t = transfer.raw(), destination, key = f.request_key] {
        t->hold_packets();
        t->receiving()->recv_start(destination, key);
    });
}

} // namespace

void on_socket_packet(const netbuf& received, const tarq::refc_obj<engine_host>& session) {
    netbuf packet(received);
    int64_t type = 0;
    std::string id;
    pop_trailer(packet, type, id);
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
    if (type == packet_ack_abort || type == packet_option) {
        transfer = s.find_transfer("send_" + id);
        if (!transfer) transfer = s.find_transfer("recv_" + id);
    } else if (type == packet_file_header || type == packet_data || type == packet_digest_reply) {
        transfer = s.find_transfer("recv_" + id);
    }
    if (transfer) {
        transfer->on_packet(type, packet);
        return;
    }
    int64_t reason = -1;
    if (type == packet_ack_abort) try {
            netbuf copy(packet);
            netbuf_packet::pop_int64(copy, reason);
        } catch (const tarq::exception&) {
            reason = -1;
        }
    // An abort that answers an unknown id would bounce between the sides.
    if (type == packet_ack_abort && reason == reason_invalid_message) return;
    TARQ_LOG(ft_log, "unknown msg %1%(%2%) on %3%", type, reason, id);
    send_ack_abort(s, id, reason_invalid_message);
}

} // namespace ft_impl
