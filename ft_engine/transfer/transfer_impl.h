// ft_impl::transfer_impl: one sending or receiving transfer. It owns its
// executor (all its tasks run there, one at a time, in posting order), its
// state node "run.id_<number>", its flow-control counters, its compression
// stream and the sending or receiving state. Only on_packet, on_notification
// and the constructor run on other threads; everything else belongs to the
// executor. Host dialogs are awaited through continuations posted back to
// the executor, never by blocking it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/abi/plugin.h"
#include "foundation/base/mutex.h"
#include "foundation/io/netbuf.h"
#include "foundation/task/fut.h"
#include "ft_engine/engine_counters.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/at_path.h"
#include "ft_engine/files/destination_dir.h"
#include "ft_engine/files/file.h"
#include "ft_engine/flow/flow_control.h"
#include "ft_engine/flow/rate_meter.h"
#include "ft_engine/status/audit_queue.h"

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

class block_deflater;
class packet_inflater;
class piped_hash;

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

class transfer_impl final : public ft::transfer_ifc {
  public:
    class ignore_data_packets;
    class options_state_callback;

    transfer_impl(const tarq::refc_obj<engine_host>& session, uint32_t number);
    ~transfer_impl() override;

    // The next number of the process-wide transfer counter.
    static uint32_t next_number();

    // ft::transfer_ifc
    std::string key() const override { return key_; }
    void cancel_remote_restart() override;
    void on_packet(int64_t type, netbuf& packet) override;
    void on_notification(netbuf& packet) override;
    bool accepts_data() const override { return true; }

    // Destination, "/", current relative path.
    std::string target_path() const;
    tarq::executor_pair executor();
    uint32_t number() const { return number_; }
    const std::string& id() const { return id_; }
    engine_host& session() const { return *session_.raw(); }
    plugin_abi::host_state_node* node() const { return node_.get(); }

    // ---- dispatch (transfer_impl.cpp) ----
    // Runs fn on the executor with a reference to this transfer; a failure is logged.
    void post(std::function<void()> fn);
    void start_stall_watch();
    void hold_packets();
    void release_packets();
    // SendAckAbort with this transfer's id; an abort is then handled here too.
    void ack_abort(int64_t reason, const netbuf* payload = nullptr);
    // An abort with a user text as payload (always sent: the peer shows it).
    void ack_abort_text(int64_t reason, const std::string& text);
    void handle_abort(int64_t reason, netbuf payload, bool by_peer);
    void remove();
    // Sends and notes the progress; a refused send ends the transfer.
    bool send(const netbuf& packet);

    // ---- status (status/status.cpp) ----
    void setup(bool sender, transfer_type type, const std::string& event_group,
               const std::string& destination, const std::string& id_text);
    void update_status(const std::string& state, int32_t level, bool by_peer);
    void write_audit(int32_t level, audit_pairs pairs);
    // Every record queued so far reaches the audit before this returns.
    void flush_audit();
    // Lower-case hexadecimal SHA-256 of the data since the last reset; resets.
    std::string last_file_hash();
    void end_with_cancel(bool by_peer);
    void report_cancel(bool by_peer);
    void report_done();
    void finish();
    // The end without improve_code: it waits for the host's "transfer_completed_notify".
    void end_transfer();
    void cancel_transfer();
    void publish_options();
    void set_text(const std::string& key, const std::string& value);
    void set_number(const std::string& key, int64_t value);
    std::string get_text(const std::string& key) const;

    // ---- dialogs (status/dialogs.cpp); each completes on any thread ----
    tarq::fut<zarnjson::element> ask(const std::string& name, const zarnjson::element& fields);
    tarq::fut<zarnjson::element> ask_destination_folder(const std::string& dialog,
                                                        const std::string& folder);
    tarq::fut<zarnjson::element> ask_retry_file_create(const std::string& error);
    tarq::fut<zarnjson::element> ask_file_conflict();
    void show_permissions_message();
    // Runs fn(value) on the executor once f is final; the stall watch pauses meanwhile.
    template <class T, class F> void then(const tarq::fut<T>& f, F fn);
    // Probes folder with a temporary file; a plain transfer first creates its
    // receive folder there, and folder becomes it. On success opened holds it.
    bool check_destination_writable(std::string& folder, ft::destination_dir& opened);

    // ---- sending (send/) ----
    void setup_type(transfer_type type) { type_ = type; }
    void add_path(const std::string& path);
    std::size_t item_count() const { return items_.size(); }
    uint64_t total_size() const { return total_size_; }
    void set_remote_dialogs(bool on) { remote_dialogs_ = on; }
    void send_start(std::string destination, std::string request_key);
    bool send_pump();
    void pump_step();
    void on_ack();

    // ---- receiving (recv/) ----
    void recv_start(std::string destination, std::string request_key);
    void set_received_start(uint64_t total, bool remote_dialogs) {
        total_size_ = total;
        remote_dialogs_ = remote_dialogs;
    }
    transfer_type type() const { return type_; }
    bool is_sender() const { return is_sender_; }
    bool cancelled() const { return cancelled_; }

    // ---- options (options/transfer_options.cpp) ----
    void on_host_option(const std::string& name, const zarnjson::element& value);
    // Sends the pause flag and the rate limit to the peer (with "use_options").
    void send_option();
    void on_option_packet(netbuf& packet);
    // {"bps", "bpsz"}: the current rates of both meters, under the lock.
    zarnjson::element rates() const;
    void cancel();

    // ---- resuming (resume/resume_exchange.cpp) ----
    void on_resume_offset(uint64_t offset);
    void on_md5_request(uint64_t length);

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
    // The older end of the list: the sender gets no notification.
    void end_of_list_without_notification();
    void end_packet_thread();
    void check_stall();
    void show_nice_text(const std::string& text);
    void note_progress() { last_progress_ms_.store(now_ms()); }
    static int64_t now_ms();
    void publish_done();

    // sending
    bool next_item();
    bool fill_queue();
    std::size_t read_chunk() const;
    bool read_raw();
    bool read_batch();
    bool read_piece(netbuf& raw, std::size_t bytes, std::size_t chunk);
    void take_batch();
    bool send_queued();
    void account_sent(std::size_t wire, std::size_t saved, bool marked);
    bool pace_step();

    // receiving
    tarq::fut<int> update_destination(std::string folder);
    void try_destination(std::string folder, tarq::fut<int> result);
    void on_file_header(netbuf& packet);
    void continue_header(netbuf packet);
    // A plain transfer's pending destination (0 when none, or once applied).
    tarq::fut<int> apply_pending_destination();
    // The folders of a relative path below the destination, listed as received.
    void make_folders_of(const std::string& relative);
    tarq::fut<int> recv_file(netbuf packet);
    void open_target_file(netbuf packet, int64_t size, tarq::fut<int> result);
    void on_file_data(netbuf& packet);
    tarq::fut<int> close_recv_file();
    bool write_data(const netbuf& data);
    // A received folder; in a synchronisation a file in its way is moved aside.
    bool make_folder(const ft::at_path& target);
    // A closed file that could not be moved into place.
    void not_placed(const ft::at_path& part);
    void abort_with_text(int64_t reason, const std::string& text);
    // Room in folder (asked through folder_fd when given) for bytes and a
    // margin; otherwise the transfer ends with reason 10.
    bool enough_space(const std::string& folder, uint64_t bytes, int folder_fd = -1);
    void report_files_saved();
    void ask_transfer_done(tarq::fut<int> done);
    void after_transfer_done(const zarnjson::element& answer, tarq::fut<int> done);
    void move_into_place(tarq::fut<int> done);
    void after_files_saved();
    // The current file's part file, beside it.
    ft::at_path part_place() const;
    // Makes folder the destination (opened already, or opened here when not).
    void set_destination(const std::string& folder, ft::destination_dir opened);
    // The last part file, and the receive folders with whatever is left in them.
    void remove_leftovers();
    void remove_receive_folders();

    // options
    void subscribe_options();
    void unsubscribe_options();
    void on_host_option_earlier(const std::string& name, const zarnjson::element& value,
                                const int64_t* number);
    void set_paused(bool paused, bool by_peer);

    // resuming and synchronisation (resume/, sync/)
    bool open_part_for_resume();
    void request_digest(bool resume);
    void on_md5_reply(netbuf& packet);
    bool skip_synchronised_file(const netbuf& remaining, bool& compare_whole);
    int place_synchronised_file();
    void mark_same();

    tarq::live_count live_{ft::transfer_count};
    tarq::refc_obj<engine_host> session_;
    // Kept from the start: a cancel that the connection's end causes is still audited.
    tarq::refc_obj<engine_audit> audit_;
    tarq::refc_obj<audit_queue> audit_queue_; // over audit_, when there is one
    tarq_abi::ref<plugin_abi::host_state_node> node_;
    const uint32_t number_;
    std::string log_prefix_;
    plugin::state presence_;
    mutable tarq::rec_mutex lock_; // the meters
    std::unique_ptr<tarq::thread_pool> own_pool_;
    std::unique_ptr<ft::ordered_executor> ordered_;

    std::string key_, id_, event_group_;
    transfer_type type_ = plain_transfer;
    bool is_sender_ = false;
    bool cancelled_ = false, cancelled_by_peer_ = true, final_event_ = false, paused_ = false,
         holding_ = false, finished_ = false, notified_ = false, done_ = false,
         remote_dialogs_ = false, peer_pre_shutdown_ = false;
    // A sender's options wait for its start: before it, the peer knows no
    // transfer of that id.
    bool start_sent_ = false;
    std::deque<netbuf> queue_;

    // flow control; the meters under lock_
    flow_control flow_;
    rate_meter wire_meter_, uncompressed_meter_;

    // stall watch
    std::atomic<int64_t> last_progress_ms_{0};
    std::atomic<int> waiting_dialogs_{0};
    int64_t stall_timer_ = 0;
    int64_t watch_started_ms_ = 0; // the first header is due from here
    // The pause is the peer's alone: it holds the stall watch no longer
    // than any transfer that moves nothing.
    bool paused_by_peer_ = false;

    // sending
    std::deque<std::string> items_;
    std::string base_folder_, last_listed_folder_;
    uint64_t total_size_ = 0, done_bytes_ = 0, file_size_ = 0, bytes_read_ = 0;
    uint64_t sequence_ = 0;
    uint32_t crc_ = 0;
    ft::file send_file_;
    // A synchronisation or file-manager header waits for its answer.
    bool answer_pending_ = false;
    bool header_seen_ = false; // receiving: the first file header came
    int64_t acks_before_answer_ = 0;
    std::unique_ptr<block_deflater> deflater_; // gone after a failure: later data goes raw
    // The current file's data read ahead, one entry per data packet; sent one
    // per pump step, all of it before the next item. Batches still deflating
    // keep their entries in deflating_ until the deflater hands them back.
    struct queued_data {
        netbuf raw, payload;
        bool compressed = false;
        bool ends_file = false;
        uint32_t crc = 0; // the file's running CRC-32 up to this packet's end
    };
    std::deque<queued_data> queued_;
    std::deque<std::vector<queued_data>> deflating_;
    std::unique_ptr<piped_hash> file_hash_;

    // receiving
    std::string destination_, pending_destination_, relative_path_;
    std::vector<std::string> destinations_used_;
    // The one owner of the destination folder's descriptor; target_ is the
    // current file or folder, resolved below it once, at its header.
    ft::destination_dir dest_dir_;
    ft::at_path target_;
    // The fresh folders a plain transfer receives into (random name,
    // ".file_part"), each reached through the user's folder.
    std::vector<ft::at_path> receive_folders_;
    ft::file recv_file_;
    // Data of a skipped file is only acknowledged (the resumption's digest wait, too).
    bool awaiting_digest_ = false;
    bool open_result_ = false;      // the user asked to open the received files
    bool files_not_placed_ = false; // a received file could not be moved into place
    bool file_opened_ = false;      // the current part file was made by this transfer
    bool digest_with_size_ = false; // the digest asked for is a part file's (a resume)
    netbuf held_data_;              // data that came while the digest was awaited
    netbuf sync_header_;            // the current file's header rows of a synchronisation
    std::string saved_as_path_;     // where a synchronisation moved a changed file aside
    std::string last_sync_folder_;  // whose stale record files went last
    uint64_t file_bytes_ = 0, received_packets_ = 0;
    std::unique_ptr<packet_inflater> inflater_;
    tarq::fut<zarnjson::element> show_transfer_reply_;
    bool have_show_transfer_ = false;
    // What the end awaits: the host's answer to "transfer_done_saved_", or
    // the session's end, after which none comes.
    tarq::fut<zarnjson::element> saved_answered_;

    // The host's controls; the host's subscription holds it, and it holds
    // this transfer, until remove() or the session's end unsubscribes it.
    // Under lock_: the session's end runs on a host thread.
    tarq::refc_obj<options_state_callback> options_;
};

// One type-3 packet; usable without a transfer object.
void send_ack_abort(engine_host& session, const std::string& id, int64_t reason,
                    const netbuf* payload = nullptr);

} // namespace ft_impl

#include "ft_engine/transfer/transfer_then.h"
