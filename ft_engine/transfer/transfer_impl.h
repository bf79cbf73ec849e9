// ft_impl::transfer_impl: one sending or receiving transfer. It owns its
// executor (all its tasks run there, one at a time, in posting order), its
// state node "run.id_<number>", its flow-control counters and its side: a
// sender or a receiver, which reach it through transfer_core. Only
// on_packet, on_notification and the constructor run on other threads;
// everything else belongs to the executor. Host dialogs are awaited through
// continuations posted back to the executor, never by blocking it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "foundation/abi/plugin.h"
#include "foundation/base/mutex.h"
#include "foundation/io/netbuf.h"
#include "foundation/task/fut.h"
#include "ft_engine/engine_counters.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/flow/flow_control.h"
#include "ft_engine/flow/rate_meter.h"
#include "ft_engine/status/audit_queue.h"
#include "ft_engine/transfer/transfer_core.h"

namespace tarq {
class thread_pool;
} // namespace tarq
namespace zarnjson {
class element;
}
namespace ft {
class ordered_executor;
}

namespace ft_impl {

class piped_hash;
class receiver;
class sender;

// Limits of the engine that a test may shorten.
struct engine_limits {
    // A transfer that moves no packet for this long (its own dialogs
    // excluded) ends. Long: the peer's user may be choosing a folder.
    int64_t stall_timeout_ms = 600000;
    int64_t stall_check_ms = 5000;
    // A receiving transfer whose first header does not come this long after
    // its start was acknowledged ends: a start costs a transfer object and,
    // for a plain transfer, a receive folder.
    int64_t first_header_timeout_ms = 60000;
    // Transfers of one connection; a start beyond them is refused.
    uint32_t transfers_per_connection = 64;
};
engine_limits& limits();

enum class transfer_side { sending, receiving };

class transfer_impl final : public transfer_core {
  public:
    class ignore_data_packets;
    class options_state_callback;

    transfer_impl(const tarq::refc_obj<engine_host>& session, uint32_t number, transfer_side side);
    ~transfer_impl() override;

    // The next number of the process-wide transfer counter.
    static uint32_t next_number();

    // ft::transfer_ifc
    std::string key() const override { return key_; }
    void cancel_remote_restart() override;
    void on_packet(int64_t type, netbuf& packet) override;
    void on_notification(netbuf& packet) override;
    bool accepts_data() const override { return true; }

    plugin_abi::host_state_node* node() const { return node_.get(); }
    // The side: exactly one of them is set.
    sender* sending() const { return sender_.get(); }
    receiver* receiving() const { return receiver_.get(); }

    // ---- transfer_core ----
    engine_host& session() const override { return *session_.raw(); }
    const std::string& id() const override { return id_; }
    uint32_t number() const override { return number_; }
    const std::string& log_prefix() const override { return log_prefix_; }
    transfer_type type() const override { return type_; }
    bool remote_dialogs() const override { return remote_dialogs_; }
    bool cancelled() const override { return cancelled_; }
    bool cancelled_by_peer() const override { return cancelled_by_peer_; }
    bool finished() const override { return finished_; }
    bool paused() const override { return paused_; }
    transfer_progress& progress() override { return progress_; }
    piped_hash& file_hash() override { return *file_hash_; }
    flow_control& flow() override { return flow_; }
    // Handed out with their lock, which the flow functions take round each use.
    rate_meter& wire_meter() override TARQ_NO_THREAD_SAFETY_ANALYSIS { return wire_meter_; }
    rate_meter& uncompressed_meter() override TARQ_NO_THREAD_SAFETY_ANALYSIS {
        return uncompressed_meter_;
    }
    tarq::rec_mutex& meter_lock() override TARQ_RETURN_CAPABILITY(lock_) { return lock_; }
    void count_sent(std::size_t wire, std::size_t saved, bool marked) override;
    void count_uncompressed(uint64_t bytes) override;
    void mark_cancelled() override { cancelled_ = true; }
    tarq::executor_pair executor() override;

    // ---- dispatch (transfer_impl.cpp) ----
    void post(std::function<void()> fn) override;
    void start_stall_watch();
    void hold_packets() override;
    void release_packets() override;
    void ack_abort(int64_t reason, const netbuf* payload = nullptr) override;
    void ack_abort_text(int64_t reason, const std::string& text) override;
    void handle_abort(int64_t reason, netbuf payload, bool by_peer);
    void remove();
    bool send(const netbuf& packet) override;

    // ---- status (transfer/transfer_status.cpp) ----
    void setup(transfer_type type, const std::string& event_group, const std::string& destination,
               const std::string& id_text);
    void update_status(const std::string& state, int32_t level, bool by_peer) override;
    void write_audit(int32_t level, audit_pairs pairs);
    // Every record queued so far reaches the audit before this returns.
    void flush_audit() override;
    // Lower-case hexadecimal SHA-256 of the data since the last reset; resets.
    std::string last_file_hash();
    void end_with_cancel(bool by_peer) override;
    void report_cancel(bool by_peer);
    void report_done();
    void finish() override;
    void end_transfer() override;
    void cancel_transfer();
    void publish_options();
    void publish_done() override;
    void set_text(const std::string& key, const std::string& value) override;
    void set_number(const std::string& key, int64_t value) override;
    std::string get_text(const std::string& key) const override;

    // ---- dialogs (transfer/transfer_status.cpp); each completes on any thread ----
    tarq::fut<zarnjson::element> ask(const std::string& name,
                                     const zarnjson::element& fields) override;

    // ---- before the start ----
    void setup_type(transfer_type type) { type_ = type; }
    void set_remote_dialogs(bool on) { remote_dialogs_ = on; }

    // ---- a receiving transfer's start ----
    void set_received_start(uint64_t total, bool remote_dialogs) {
        progress_.total = total;
        remote_dialogs_ = remote_dialogs;
    }
    bool is_sender() const { return sender_ != nullptr; }

    // ---- options (options/transfer_options.cpp) ----
    void on_host_option(const std::string& name, const zarnjson::element& value);
    void send_option() override;
    void on_option_packet(netbuf& packet);
    // {"bps", "bpsz"}: the current rates of both meters, under the lock.
    zarnjson::element rates() const;
    void cancel();

  private:
    friend class ignore_data_packets;

    void packet_task(int64_t type, netbuf packet);
    void drain();
    void handle_packet(netbuf& packet);
    void on_notification_status(netbuf packet);
    void record_not_saved(bool by_peer);
    // An abort after this transfer ended.
    void on_late_abort(const netbuf& packet);
    void end_of_list();
    void end_packet_thread();
    void check_stall();
    void show_nice_text(const std::string& text);
    void note_progress() { stall_.last_progress_ms.store(now_ms()); }
    static int64_t now_ms();
    void wait_begins() override { stall_.waiting_dialogs.fetch_add(1); }
    void wait_ends() override {
        stall_.waiting_dialogs.fetch_sub(1);
        note_progress();
    }

    // options
    void subscribe_options();
    void unsubscribe_options();
    void on_host_option_earlier(const std::string& name, const zarnjson::element& value,
                                const int64_t* number);
    void set_paused(bool paused, bool by_peer);

    tarq::live_count live_{ft::transfer_count};
    tarq::refc_obj<engine_host> session_;
    // Over the connection's audit, when there is one.
    tarq::refc_obj<audit_queue> audit_queue_;
    tarq_abi::ref<plugin_abi::host_state_node> node_;
    const uint32_t number_;
    std::string log_prefix_;
    plugin::state presence_;
    mutable tarq::rec_mutex lock_; // the meters and options_
    std::unique_ptr<tarq::thread_pool> own_pool_;
    std::unique_ptr<ft::ordered_executor> ordered_;

    std::string key_, id_, event_group_;
    transfer_type type_ = plain_transfer;
    bool cancelled_ = false, cancelled_by_peer_ = true, final_event_ = false, paused_ = false,
         holding_ = false, finished_ = false, notified_ = false, done_ = false,
         remote_dialogs_ = false;
    std::deque<netbuf> queue_;

    // flow control; the meters under lock_
    flow_control flow_;
    rate_meter wire_meter_ TARQ_GUARDED_BY(lock_), uncompressed_meter_ TARQ_GUARDED_BY(lock_);

    // The stall watch: its timer, the last packet moved, the dialogs it waits for.
    struct stall_watch {
        std::atomic<int64_t> last_progress_ms{0};
        std::atomic<int> waiting_dialogs{0};
        int64_t timer = 0;
        int64_t started_ms = 0; // the first header is due from here
    } stall_;
    // The pause is the peer's alone: it holds the stall watch no longer
    // than any transfer that moves nothing.
    bool paused_by_peer_ = false;

    transfer_progress progress_;
    std::unique_ptr<piped_hash> file_hash_;
    // The side: exactly one of the two.
    std::unique_ptr<sender> sender_;
    std::unique_ptr<receiver> receiver_;

    // The host's controls; the host's subscription holds it, and it holds
    // this transfer, until remove() or the session's end unsubscribes it.
    // Under lock_: the session's end runs on a host thread.
    tarq::refc_obj<options_state_callback> options_ TARQ_GUARDED_BY(lock_);
};

// One type-3 packet; usable without a transfer object.
void send_ack_abort(engine_host& session, const std::string& id, int64_t reason,
                    const netbuf* payload = nullptr);

} // namespace ft_impl
