// The transfer's reports to the host: its state keys, its audit events and
// chat notices, its dialogs, and the end-of-transfer steps.
#include <utility>

#include "foundation/abi/plugin.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/timed_task.h"
#include "foundation/text/hex.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/recv/receiver.h"
#include "ft_engine/send/sender.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/transfer/piped_hash.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
// The two record levels of update_status. A short record leaves out the file's names, hash and
// reason; a detailed one carries them.
constexpr int32_t short_record = 1;
constexpr int32_t detailed_record = 2;
constexpr uint8_t wait_for_answer = 1;

} // namespace

void transfer_impl::set_text(const std::string& key, const std::string& value) {
    plugin::state::set_string(node(), key, value);
}

void transfer_impl::set_number(const std::string& key, int64_t value) {
    plugin::state::set_int(node(), key, value);
}

std::string transfer_impl::get_text(const std::string& key) const {
    return plugin::state::get_as_string(node(), key);
}

// The request goes to the session's plugin node, not to this transfer's own node where its state
// keys live. The future is returned without waiting for it.
tarq::fut<zarnjson::element> transfer_impl::ask(const std::string& name,
                                                const zarnjson::element& fields) {
    return plugin::state::request(session_->plugin_node(), name, fields, wait_for_answer);
}

// Writes the three controls as one element, so a caller changes paused_, cancelled_ or the limit
// first and publishes afterwards. The two switches go out as the numbers 1 and 0.
void transfer_impl::publish_options() {
    zarnjson::element options;
    auto& o = options.make_object();
    o["pause"].make_number() = paused_ ? 1 : 0;
    o["limit_bps"].make_number() = flow_.limit_bps;
    o["cancel"].make_number() = cancelled_ ? 1 : 0;
    plugin::state::set(node(), "options", options);
}

void transfer_impl::publish_done() {
    set_number("progress.done", static_cast<int64_t>(progress_.done));
}

// The side must already exist, because is_sender() only looks at sender_ and decides the flow
// settings, the key and the "type" text. remote_dialogs_ must be set as well if a "request" event
// is to name the right origin.
void transfer_impl::setup(transfer_type type, const std::string& event_group,
                          const std::string& destination, const std::string& id_text) {
    const bool sender = is_sender();
    type_ = type;
    if (flags::improve_audit_log.enabled() && !destination.empty())
        set_text("destination", destination);
    event_group_ = event_group;
    // A transfer that no file-manager request opened is its own request.
    if (flags::eventlog_backend.enabled() && event_group_.empty()) {
        // Set before the event below, whose records carry the group. The event can precede id_ and
        // key_ because records name the transfer by number_.
        event_group_ = session_->next_event_group();
        if (flags::log_remote_request.enabled()) update_status("request", detailed_record, !sender);
    }
    // Replaces the whole object, so a limit put into flow_ before setup is lost. It has to come
    // before publish_options, which reads limit_bps from it.
    flow_ = sender ? flow_control{} : flow_control::receiving();
    // A random number rather than the object's address: the id reaches the
    // peer and must not reveal where this process keeps its objects.
    id_ = id_text.empty() ? make_transfer_id(number_) : id_text;
    // The prefix keeps the two directions apart: the id "abc" gives "send_abc" on a sender and
    // "recv_abc" on a receiver.
    key_ = (sender ? "send_" : "recv_") + id_;
    set_text("type", sender ? "send" : "recv");
    set_text("status", "running");
    plugin::state::set_bool(node(), "syncing", type == synchronisation);
    set_text("state_ID", std::to_string(number_));
    set_text("ID", key_);
    publish_options();
    // Last: the host's controls run on the executor and change what is set up
    // here.
    subscribe_options();
}

void transfer_impl::write_audit(int32_t level, audit_pairs pairs) {
    // With a queue the record may wait there until flush_audit; without one it goes straight to
    // the session, and flush_audit has nothing to do.
    if (audit_queue_)
        audit_queue_->add(level, std::move(pairs));
    else
        session_->audit_record(level, pairs);
}

void transfer_impl::flush_audit() {
    if (audit_queue_) audit_queue_->flush();
}

// Writes one event at one level. Once final_event_ is set every further event is dropped, so
// report_cancel and report_done set it only after both of their records.
void transfer_impl::update_status(const std::string& state, int32_t level, bool by_peer) {
    if (!flags::eventlog_backend.enabled() || final_event_) return;
    try {
        const std::string side = session_->side_name();
        const std::string other = side == "desk" ? "client" : "desk";
        // The origin is the other side when remote_dialogs_ is set. On "desk" that gives "client",
        // but with mid_transfer_origin a cancel made here (by_peer false) gives "desk" again,
        // since what counts then is who acted.
        std::string origin = remote_dialogs_ ? other : side;
        if (flags::mid_transfer_origin.enabled() &&
            (state == "cancel" || state == "pause" || state == "continue"))
            origin = by_peer ? other : side;
        std::string file_hash, file_size, reason;
        if (flags::hash_in_finish_event.enabled()) {
            if (state == "finish") {
                // Taking the hash also resets it, and this happens before the level is looked at.
                // A second "finish" event for the same file, at either level, would carry the hash
                // of no data.
                file_hash = last_file_hash();
                file_size =
                    std::to_string(sender_ ? sender_->file_size() : receiver_->file_bytes());
            }
        } else if (flags::hash_in_audit.enabled() && state == "done") {
            // Read from the state key that report_done filled, not from the hash itself: "done" is
            // written at two levels, and the hash can be taken only once.
            file_hash = get_text("progress.file_hash");
            file_size = get_text("progress.size");
        }
        if (state == "cancel" && flags::reason_in_audit.enabled()) {
            // The readable text wins. Otherwise the "code" text is used only if it equals the text
            // of an error code from 0 to 21; any other text leaves the reason empty.
            reason = get_text("code_nice");
            if (reason.empty()) {
                const std::string code = get_text("code");
                for (int64_t c = 0; c < 22; ++c)
                    if (is_error(c) && reason_text(c) == code) reason = code;
            }
        }
        // Returns before the chat notices below, so a state reported at both levels shows its
        // notice once, with the detailed record.
        if (level == short_record) {
            if (!flags::audit_to_harnet.enabled()) return;
            // The target is the side that gets the file: a sender on "desk" names "client", a
            // receiver on "desk" names "desk".
            audit_pairs pairs{{"event_group_id", event_group_},
                              {"type", "transfer"},
                              {"state", state},
                              {"target", is_sender() ? other : side},
                              {"origin", origin},
                              {"operation", is_sender() ? "send" : "recv"},
                              {"transfer_id", std::to_string(number_)},
                              {"file_size", file_size}};
            write_audit(short_record, std::move(pairs));
            return;
        }
        if (ft_impl::flags::fix_cancel_logging.enabled()) {
            // end_with_cancel shows this notice itself only while the flag is off, so the two
            // places do not both show it for one cancel.
            if (state == "cancel" && !by_peer) session_->show_message(cancelled_notice);
            if (state == "done" && !is_sender()) session_->show_message(received_notice);
        }
        audit_pairs pairs{{"event_group_id", event_group_},
                          {"type", "transfer"},
                          {"state", state},
                          {"source", get_text("progress.file")},
                          {"destination", get_text("destination")},
                          {"target", is_sender() ? other : side},
                          {"origin", origin},
                          {"operation", is_sender() ? "send" : "recv"},
                          {"transfer_id", std::to_string(number_)},
                          {"file_hash", file_hash},
                          {"file_size", file_size},
                          {"reason", reason}};
        write_audit(detailed_record, std::move(pairs));
    } catch (const tarq::exception& e) {
        // Whatever cancel_on_remote_restart says: an event that cannot be
        // written must not stop the step that reports it (a transfer's end).
        TARQ_LOG(ft_log, "%1%status event %2% failed: %3%", log_prefix_, state, e.what());
    }
}

// The first cancel wins: a later call changes neither cancelled_by_peer_ nor the records. An
// earlier mark_cancelled() also makes this return, without any event.
void transfer_impl::end_with_cancel(bool by_peer) {
    if (cancelled_) return;
    cancelled_ = true;
    cancelled_by_peer_ = by_peer;
    if (!by_peer && !ft_impl::flags::fix_cancel_logging.enabled())
        session_->show_message(cancelled_notice);
    report_cancel(by_peer);
}

void transfer_impl::report_cancel(bool by_peer) {
    if (final_event_) return;
    update_status("cancel", short_record, by_peer);
    update_status("cancel", detailed_record, by_peer);
    final_event_ = true;
    // Flushed at once, as no later event of this transfer will follow the final one.
    flush_audit();
}

void transfer_impl::report_done() {
    // With the flag off, a call after the final event gets past this line, but update_status still
    // drops both records.
    if (final_event_ && flags::cancel_on_remote_restart.enabled()) return;
    // Without the hash in each "finish" event, the "done" event carries the last file's.
    if (flags::hash_in_audit.enabled() && !flags::hash_in_finish_event.enabled()) try {
            // Must precede both "done" events, which read this key. If hashing fails, the failure
            // is logged and the events still go out.
            set_text("progress.file_hash", last_file_hash());
        } catch (const tarq::exception& e) {
            TARQ_LOG(ft_log, "%1%no file hash: %2%", log_prefix_, e.what());
        }
    update_status("done", short_record, false);
    update_status("done", detailed_record, false);
    final_event_ = true;
    flush_audit();
}

std::string transfer_impl::last_file_hash() {
    std::string hash = xstd::hex::encode(file_hash_->final());
    file_hash_->reset();
    return hash;
}

// The end that does not wait for the host. done_ lets it run once, and also makes it a no-op after
// end_transfer. Only a receiver that was not cancelled reports "done" from here.
void transfer_impl::finish() {
    if (done_) return;
    publish_options();
    done_ = true;
    flush_audit();
    set_text("status", "done");
    if (!is_sender() && !cancelled_) report_done();
    zarnjson::element args;
    args.make_object()["transfer_id"] = text_element(key_);
    // Not waited for: the host may have no handler for it.
    (void)plugin::state::request(session_->plugin_node(), "transfer_completed_notify", args,
                                 flags::notify_without_handler.enabled() ? 0 : 1);
    // Closed before end_packet_thread, which removes a receiver's receive folders.
    if (flags::close_when_done.enabled()) {
        if (sender_) sender_->close_file();
        if (receiver_) receiver_->close_part();
    }
    end_packet_thread();
}

// With improve_code off, a sender ends through end_transfer, which waits for the host's answer;
// with it on, through finish, which does not. A receiver takes over the ending itself in both
// cases.
void transfer_impl::end_of_list() {
    TARQ_CHECK_ON(executor());
    publish_done();
    if (!flags::improve_code.enabled()) {
        TARQ_LOG(ft_log, "%1%transfer done %2%", log_prefix_, key_);
        if (receiver_)
            receiver_->end_of_list_without_notification();
        else
            end_transfer();
        return;
    }
    // Without the hash in each file's event, the last file's "finish" comes here.
    if (!cancelled_ && !flags::hash_in_finish_event.enabled())
        update_status("finish", detailed_record, false);
    if (receiver_)
        receiver_->end_of_list();
    else
        finish();
}

void transfer_impl::end_transfer() {
    // Tested before "status" becomes "done" below, so a repeated call neither shows the notice nor
    // sends the abort again.
    if (get_text("status") != "done" && cancelled_) {
        session_->show_message(cancelled_notice);
        set_text("options.cancel", "true");
        // Only the part file was this transfer's: what is at the target stays.
        if (flags::destination_and_status.enabled()) ack_abort(reason_user_aborted);
    }
    set_text("status", "done");
    done_ = true;
    zarnjson::element args;
    args.make_object()["transfer_id"] = text_element(key_);
    // The lambda holds a bare this; then() keeps a counted reference until the continuation has
    // run on the executor, so the transfer outlives the wait.
    then(plugin::state::request(session_->plugin_node(), "transfer_completed_notify", args,
                                flags::notify_without_handler.enabled() ? 0 : 1),
         [this](tarq::fut<zarnjson::element>) { end_packet_thread(); });
}

void transfer_impl::end_packet_thread() {
    // The timer is set to 0 as it is cancelled, so a second call finds nothing to cancel.
    if (stall_.timer > 0) tarq::cancel_task(std::exchange(stall_.timer, 0));
    // However the transfer ended: its receive folders are its own, and the
    // files it placed get their records.
    if (receiver_) {
        receiver_->write_sync_records();
        receiver_->remove_receive_folders();
    }
    TARQ_LOG(ft_log, "%1%ending packet thread for %2%", log_prefix_, key_);
}

// end_with_cancel comes first so that publish_options shows the outcome: a paused transfer goes
// out as pause 0, cancel 1. The abort is sent even if the transfer was already cancelled, as only
// finished_ stops this.
void transfer_impl::cancel_transfer() {
    if (finished_) return;
    end_with_cancel(false);
    paused_ = false;
    ack_abort(reason_user_aborted);
    publish_options();
}

void transfer_impl::show_nice_text(const std::string& text) {
    plugin::tr_context tr(plugin::get_translator(), "file_transfer");
    zarnjson::element args;
    args.make_object()["text"] = text_element(tr.add("text", text));
    (void)plugin::state::request(session_->plugin_node(), "message.async", args, 0);
}

} // namespace ft_impl
