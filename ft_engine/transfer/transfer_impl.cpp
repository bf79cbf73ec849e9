/*
 * Runs one transfer, sending or receiving, from construction to its removal from the session. A
 * packet arrives on the delivering thread, where it is metered and copied; the copy is then posted
 * to the executor, queued there and handed to whichever half, sender or receiver, exists. The
 * packet queue belongs to the executor and needs no lock, while the meters are shared between
 * threads and are used under lock_. An end, whether by abort or end of list, sets finished_ once,
 * puts a placeholder under the transfer's key and posts the closing step. A repeating timer stops
 * a transfer that makes no progress.
 */
#include "ft_engine/transfer/transfer_impl.h"

#include <utility>

#include "foundation/base/clock.h"
#include "foundation/crypto/sha256.h"
#include "foundation/io/packet.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/thread_pool.h"
#include "foundation/task/timed_task.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/options/transfer_options.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/recv/receiver.h"
#include "ft_engine/send/sender.h"
#include "ft_engine/transfer/ordered_executor.h"
#include "ft_engine/transfer/piped_hash.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr int64_t own_pool_idle_ms = 2000;
constexpr uint32_t first_number_with_status = 1000000001u;

// Numbers the log prefixes from "TRANS.0." on, apart from the transfer numbers, which the creator
// passes in.
std::atomic<uint32_t> created_count{0};
std::atomic<uint32_t> number_counter{0};

} // namespace

// One mutable set for the whole process. The timeouts are read at each stall check, so a change
// reaches running transfers; the check interval is read only when a watch starts.
engine_limits& limits() {
    static engine_limits l;
    return l;
}

void log_step_failure(const transfer_core& t, const char* what) {
    TARQ_LOG(ft_log, "%1% step failed: %2%", t.key(), what);
}

// Holds an aborted transfer's key so that late packets are dropped.
class transfer_impl::ignore_data_packets final : public ft::transfer_ifc {
  public:
    explicit ignore_data_packets(transfer_impl* t) : transfer_(t) {}
    ~ignore_data_packets() override = default;
    // The same key as the transfer's, so that registering this object takes over the transfer's
    // place in the session.
    std::string key() const override { return transfer_->key(); }
    void cancel_remote_restart() override { transfer_->cancel_remote_restart(); }
    void on_packet(int64_t type, netbuf& packet) override {
        // Headers, data and other types end here. An acknowledgement or abort goes on, because a
        // receiver can still refuse the files after the sender has ended its list.
        if (type == packet_ack_abort) transfer_->on_late_abort(packet);
    }
    void on_notification(netbuf& packet) override { transfer_->on_notification(packet); }
    bool accepts_data() const override { return false; }

  private:
    tarq::live_count live_{ft::transfer_count};
    // Keeps the transfer alive for as long as the registry holds the placeholder.
    tarq::refc_obj<transfer_impl> transfer_;
};

// The counter is atomic, so concurrent callers get different numbers. Counting from zero, the
// third call gives 3, or 1000000003 with destination_and_status on.
uint32_t transfer_impl::next_number() {
    const uint32_t first = flags::destination_and_status.enabled() ? first_number_with_status : 1;
    return first + number_counter.fetch_add(1);
}

int64_t transfer_impl::now_ms() {
    return tarq::relative_time();
}

// Only one of sender_ and receiver_ is made; the other stays null, and the packet code tests these
// pointers to learn which side it is on.
transfer_impl::transfer_impl(const tarq::refc_obj<engine_host>& session, uint32_t number,
                             transfer_side side)
    : session_(session), number_(number), presence_(&session->transfer_holders()) {
    log_prefix_ = "TRANS." + std::to_string(created_count.fetch_add(1)) + ".";
    presence_.attach(session_->plugin_node(), "active_trans");
    own_pool_ = std::make_unique<tarq::thread_pool>(1, own_pool_idle_ms);
    ordered_ = std::make_unique<ft::ordered_executor>(1, ft::engine_pool());
    file_hash_ = std::make_unique<piped_hash>(std::make_unique<xstd::sha256>(), ft::engine_pool());
    // Each side keeps only its own half of the compression: the other's
    // buffers would be held by every start a peer sends.
    if (side == transfer_side::sending)
        sender_ = std::make_unique<sender>(*this);
    else
        receiver_ = std::make_unique<receiver>(*this);
    node_ = session_->state_node("run.id_" + std::to_string(number_));
    // The queue keeps the audit from the start: a cancel that the
    // connection's end causes is still audited.
    tarq::refc_obj<engine_audit> audit;
    if (flags::cancel_on_remote_restart.enabled()) audit = session_->transfer_audit();
    if (audit) audit_queue_ = tarq::make_refc<audit_queue>(audit, log_prefix_);
    note_progress();
}

transfer_impl::~transfer_impl() {
    flush_audit();
    presence_.detach();
}

// Either choice runs one task at a time: a serial queue over the shared pool, or a private pool of
// one thread. State that is used without a lock depends on this.
tarq::executor_pair transfer_impl::executor() {
    return flags::destination_and_status.enabled() ? ordered_->executor() : own_pool_->pair();
}

// ---- sending -----------------------------------------------------------------------

void transfer_impl::count_sent(std::size_t wire, std::size_t saved, bool marked) {
    // Both meters change under one lock. With 600 bytes on the wire and 400 saved, the wire meter
    // gets 600 and the uncompressed one 1000.
    tarq::lock_guard g(lock_);
    wire_meter_.add(wire, marked);
    uncompressed_meter_.add(wire + saved, marked);
}

void transfer_impl::count_uncompressed(uint64_t bytes) {
    tarq::lock_guard g(lock_);
    uncompressed_meter_.add_sample(bytes);
}

bool transfer_impl::send(const netbuf& packet) {
    if (session_->send(packet)) {
        note_progress();
        return true;
    }
    TARQ_LOG(ft_log, "%1%send failed on %2%", log_prefix_, key_);
    // Ends through handle_abort and not ack_abort, which would try another packet on the session
    // that has just refused one. The empty payload means no user text.
    if (!finished_) handle_abort(reason_user_aborted, netbuf(), false);
    return false;
}

void send_ack_abort(engine_host& session, const std::string& id, int64_t reason,
                    const netbuf* payload) {
    if (is_abort(reason)) TARQ_LOG(ft_log, "SendAckAbort %1%: %2%", id, reason);
    // A refused packet is only logged, so an aborting caller still goes on to end its own side.
    if (!session.send(make_ack_abort(id, reason, payload)))
        TARQ_LOG(ft_log, "SendAckAbort %1%: not sent", id);
}

void transfer_impl::ack_abort(int64_t reason, const netbuf* payload) {
    send_ack_abort(*session_, id_, reason, payload);
    note_progress();
    // On a finished transfer the packet above is still sent, but handle_abort returns at once. The
    // payload is copied, so the caller's buffer need not outlive this call.
    if (is_abort(reason)) handle_abort(reason, payload ? *payload : netbuf(), false);
}

void transfer_impl::ack_abort_text(int64_t reason, const std::string& text) {
    const netbuf payload = abort_text_payload(text);
    ack_abort(reason, &payload);
}

// ---- receiving a packet ---------------------------------------------------------------

void transfer_impl::post(std::function<void()> fn) {
    // Held by the task until fn has run, which is why callers may capture a bare this.
    tarq::refc_obj<transfer_impl> self(this);
    tarq::post_task(ft_log, executor(), [self, fn = std::move(fn)] {
        try {
            fn();
        } catch (const tarq::exception& e) {
            log_step_failure(*self.get(), e.what());
        }
    });
}

void transfer_impl::on_packet(int64_t type, netbuf& packet) {
    // On the delivering thread: only the meter bookkeeping and the placeholder.
    note_progress();
    if (type == packet_file_header || type == packet_data || type == packet_digest_reply) {
        if (is_sender()) {
            // These types are meant for a receiver, so a sender answers with an abort and does not
            // queue the packet. It is posted because ack_abort changes state that belongs to the
            // executor.
            post([this] { ack_abort(reason_invalid_message); });
            return;
        }
    } else if (type == packet_ack_abort) {
        // Read from a copy: handle_packet pops the reason again from the packet itself.
        netbuf copy(packet);
        // Stays -1 when the reason cannot be read. The packet is still posted, and handle_packet
        // then meets the same failure and logs it.
        int64_t reason = -1;
        try {
            netbuf_packet::pop_int64(copy, reason);
        } catch (const tarq::exception&) {
            TARQ_LOG(ft_log, "invalid ack reason");
        }
        if (reason == reason_ok) {
            // Ticked on arrival, so that a busy executor does not delay the meters.
            tarq::lock_guard g(lock_);
            wire_meter_.tick();
            uncompressed_meter_.tick();
        } else if (reason != -1 && is_abort(reason)) {
            TARQ_LOG(ft_log, "got abort %1%", reason);
            // Done before the abort is even queued: data arriving right behind it already meets
            // the placeholder, however long the executor takes to reach the abort.
            session_->register_transfer(tarq::make_refc<ignore_data_packets>(this));
        }
    }
    // The task runs after this call has returned, when the caller's packet may be gone.
    netbuf copy(packet);
    post([this, type, copy]() mutable { packet_task(type, std::move(copy)); });
}

void transfer_impl::packet_task(int64_t type, netbuf packet) {
    TARQ_CHECK_ON(executor());
    if (finished_) return;
    if (!is_sender()) {
        // A receiver counts the packet before the type is put back, so the type's bytes are not
        // metered. Both meters get the same size here; what inflating adds comes through
        // count_uncompressed.
        tarq::lock_guard g(lock_);
        wire_meter_.add_sample(packet.size());
        uncompressed_meter_.add_sample(packet.size());
    }
    // Lets the queue hold one buffer per packet; handle_packet pops the type first.
    netbuf_packet::push_int64(packet, type);
    // Without the gate a packet is handled as it comes, even while a file opens.
    if (!flags::data_after_open.enabled()) {
        handle_packet(packet);
        return;
    }
    queue_.push_back(std::move(packet));
    drain();
}

void transfer_impl::hold_packets() {
    if (flags::data_after_open.enabled()) holding_ = true;
}

void transfer_impl::release_packets() {
    if (!flags::data_after_open.enabled() || !holding_) return;
    // Cleared first, because drain() does nothing while it is set.
    holding_ = false;
    drain();
}

void transfer_impl::drain() {
    TARQ_CHECK_ON(executor());
    // The hold is tested again before each packet, since handling one may set it; the rest then
    // wait in order. A packet leaves the queue before it is handled, so a handler that releases
    // the hold and re-enters this loop goes on with the next one. After the end the remaining
    // packets are taken off and dropped.
    while (!holding_ && !queue_.empty()) {
        netbuf packet = std::move(queue_.front());
        queue_.pop_front();
        if (!finished_) handle_packet(packet);
    }
}

void transfer_impl::handle_packet(netbuf& packet) {
    TARQ_CHECK_ON(executor());
    // A -1 in the log lines below means that the value had not been read when the packet failed.
    int64_t type = -1, reason = -1;
    try {
        netbuf_packet::pop_int64(packet, type);
        switch (type) {
        // A sender's on_packet answers these itself.
        case packet_file_header:
            if (receiver_) receiver_->on_file_header(packet);
            break;
        case packet_data:
            if (receiver_) receiver_->on_file_data(packet);
            break;
        case packet_digest_reply:
            if (receiver_) receiver_->on_md5_reply(packet);
            break;
        case packet_option:
            on_option_packet(packet);
            break;
        case packet_ack_abort:
            netbuf_packet::pop_int64(packet, reason);
            if (reason == reason_ok) {
                if (sender_) sender_->on_ack();
            } else if (reason == reason_skip_file) {
                const uint64_t offset = read_offset(packet);
                if (!sender_) {
                    ack_abort(reason_invalid_message);
                } else {
                    // The offset comes first, so that it is in place when the acknowledgement lets
                    // the sender go on.
                    sender_->on_resume_offset(offset);
                    // A continue also acknowledges the header it answers.
                    sender_->on_ack();
                }
            } else if (reason == reason_get_md5) {
                const uint64_t length = read_offset(packet);
                if (sender_) {
                    sender_->on_md5_request(length);
                } else {
                    TARQ_LOG(ft_log, "%1%calc file md5 %2%", log_prefix_,
                             static_cast<int64_t>(length));
                    ack_abort(reason_invalid_message);
                }
            } else {
                // Takes the remaining reasons, reason_eot among them. Type and reason are already
                // popped, so what is left is the payload that may carry the user text.
                handle_abort(reason, std::move(packet), true);
            }
            break;
        default:
            TARQ_LOG(ft_log, "%1%packet unknown, type: %2%", log_prefix_, type);
        }
    } catch (const tarq::exception& e) {
        // A packet that throws is logged and dropped; this alone does not end the transfer, and
        // drain() goes on with the next.
        TARQ_LOG(ft_log, "%1%packet exception: %2%", log_prefix_, e.what());
        TARQ_LOG(ft_log, "%1%packet type: %2%, size: %3%", log_prefix_, type, packet.size());
        TARQ_LOG(ft_log, "%1%packet ack reason: %2%", log_prefix_, reason);
        TARQ_LOG(ft_log, "%1%ft transfer status: %2%", log_prefix_, get_text("status"));
    }
}

// ---- abort and end ------------------------------------------------------------------

void transfer_impl::handle_abort(int64_t reason, netbuf payload, bool by_peer) {
    // The first end wins. The flag is set before the steps below, so a call that comes back here
    // from one of them returns at once.
    if (finished_) return;
    TARQ_LOG(ft_log, "%1%HandleAbort %2%", log_prefix_, reason);
    finished_ = true;
    // In both forms the placeholder takes the key: data after the end is never acted on.
    session_->register_transfer(tarq::make_refc<ignore_data_packets>(this));
    // The older form sets no final status and reports nothing here. A reason above
    // last_named_reason has no text and is published as "na"; a plain end of list sets neither
    // code nor cancelled_.
    if (!flags::improve_code.enabled()) {
        if (reason != reason_eot) {
            set_text("code", reason <= last_named_reason ? reason_text(reason) : "na");
            cancelled_ = true;
        }
        post([this] { end_of_list(); });
        return;
    }
    paused_ = false;
    // Audit entries already queued go out before a cancel is reported below.
    flush_audit();
    set_text("status", "done_net");
    if (reason != reason_eot) {
        std::string text;
        // Only error reasons carry a text. For other aborts it stays empty, so neither "code_nice"
        // nor the local message appears.
        if (is_error(reason)) {
            text = read_abort_text(payload, flags::expand_stop_reason.enabled());
            if (!text.empty()) TARQ_LOG(ft_log, "%1%nice abort: %2%", log_prefix_, text);
        }
        // Exactly one cancel report is made. With fix_cancel_logging, end_with_cancel runs after
        // the code is set; without it, reason_in_audit reports at that same later point, naming
        // who cancelled. With both off, the report is made before the code is set and is put down
        // to this side.
        const bool fixed_logging = flags::fix_cancel_logging.enabled();
        if (!fixed_logging) {
            cancelled_ = true;
            if (!flags::reason_in_audit.enabled()) report_cancel(false);
        }
        set_text("code", reason_text(reason));
        if (!text.empty()) {
            set_text("code_nice", text);
            if (flags::improve_audit_log.enabled() && !remote_dialogs_) show_nice_text(text);
        }
        if (fixed_logging)
            end_with_cancel(by_peer);
        else if (flags::reason_in_audit.enabled())
            report_cancel(by_peer);
    }
    publish_options();
    // Posted, not called, so that the packet or step which led here has returned before the
    // closing step runs.
    post([this] { end_of_list(); });
}

void transfer_impl::on_notification(netbuf& packet) {
    netbuf copy(packet);
    post([this, copy]() mutable { on_notification_status(std::move(copy)); });
}

void transfer_impl::on_notification_status(netbuf packet) {
    TARQ_CHECK_ON(executor());
    const notification_read note = read_notification(packet, flags::fix_cancel_logging.enabled());
    const int64_t status = note.status;
    TARQ_LOG(ft_log, "%1%got notification status %2%", log_prefix_, status);
    // Status 1 means saved and 2 not saved; another value is logged and ignored. notified_ lets
    // only the first answer count, so a repeated notification is not reported twice.
    if ((status != 1 && status != 2) || notified_) return;
    if (status == 1) {
        notified_ = true;
        flush_audit();
        set_text("remote", "saved");
        report_done();
        return;
    }
    // When the packet does not say whose cancel it was, the peer is taken to have cancelled.
    record_not_saved(note.own_cancel.value_or(true));
}

// Shared by a notification with status 2 and a late abort. Both test notified_ on the executor
// before coming here, so whichever arrives second changes nothing.
void transfer_impl::record_not_saved(bool by_peer) {
    notified_ = true;
    flush_audit();
    set_text("remote", "cancel");
    cancelled_by_peer_ = by_peer;
    report_cancel(by_peer);
}

void transfer_impl::on_late_abort(const netbuf& packet) {
    // A sender that ended its list takes the receiver's answer from a
    // notification; an abort in its place says the files were not saved.
    netbuf copy(packet);
    int64_t reason = -1;
    try {
        netbuf_packet::pop_int64(copy, reason);
    } catch (const tarq::exception&) {
        return;
    }
    if (!is_sender() || !is_error(reason)) return;
    // cancelled_ and notified_ are tested inside the task, since the executor is where they
    // change. A transfer already cancelled here keeps its own result; one that had ended its list
    // normally gets "remote" set to "cancel".
    post([this] {
        if (!cancelled_ && !notified_) record_not_saved(true);
    });
}

void transfer_impl::cancel_remote_restart() {
    // With or without cancel_on_remote_restart: a transfer left running
    // would outlive its session's host objects and never end.
    // Called as the session ends, while the host's objects still live: the
    // host's controls go with it, and with them the handler's hold on this
    // transfer.
    unsubscribe_options();
    // The host's audit detaches next: what is queued reaches it first.
    flush_audit();
    // The cancel waits its turn on the executor, by which time the host's objects may be gone.
    // That is why the two calls above run directly on the caller's thread.
    post([this] {
        if (receiver_) receiver_->session_ended();
        cancel_transfer();
    });
}

void transfer_impl::remove() {
    unsubscribe_options();
    session_->unregister_transfer(*this);
    // The id is zeroed before the cancel, so a second call does not cancel it again. Cancelling
    // also gives back the reference taken in start_stall_watch().
    if (stall_.timer > 0) tarq::cancel_task(std::exchange(stall_.timer, 0));
    // Must match the name the constructor gave to state_node(), or the status node stays behind.
    const std::string name = "run.id_" + std::to_string(number_);
    if (auto* parent = session_->plugin_node()) parent->remove(tarq_abi::string_ops(), &name);
}

// ---- stall watch --------------------------------------------------------------------

void transfer_impl::start_stall_watch() {
    note_progress();
    // The wait for a first header is measured from here, not from the last progress.
    stall_.started_ms = now_ms();
    // The timer holds the transfer until finish() cancels it; a host without
    // timed tasks refuses it, and the reference is ours to drop again.
    add_ref();
    try {
        tarq::schedule_task_on(
            &stall_.timer, limits().stall_check_ms, tarq::timer_every, executor(),
            tarq::exec_fn{[](void* arg) { static_cast<transfer_impl*>(arg)->check_stall(); },
                          [](void* arg) { static_cast<transfer_impl*>(arg)->drop_ref(); }, this});
    } catch (const tarq::exception& e) {
        TARQ_LOG(ft_log, "%1%no stall watch: %2%", log_prefix_, e.what());
        drop_ref();
    }
}

void transfer_impl::check_stall() {
    TARQ_CHECK_ON(executor());
    // A wait begun by then(), such as an open dialog, suspends the watch, so a slow answer from
    // the user does not count as a stall.
    if (done_ || finished_ || stall_.waiting_dialogs.load() > 0) return;
    const bool never_continued = receiver_ && !receiver_->header_seen();
    // The first header is due whatever the pause and whatever else comes;
    // only this host's user may hold a started transfer paused for longer.
    if (never_continued) {
        if (now_ms() - stall_.started_ms < limits().first_header_timeout_ms) return;
    } else if ((paused_ && !paused_by_peer_) ||
               now_ms() - stall_.last_progress_ms.load() < limits().stall_timeout_ms) {
        return;
    }
    // After a missed first header this can be shorter than the timeout that expired, because other
    // packets also count as progress.
    const int64_t idle = now_ms() - stall_.last_progress_ms.load();
    TARQ_LOG(ft_log, "%1%no progress for %2% ms", log_prefix_, idle);
    // Tells the peer the reason in words and ends this side through the same abort path.
    ack_abort_text(reason_user_aborted, "The transfer made no progress and was stopped.");
}

} // namespace ft_impl
