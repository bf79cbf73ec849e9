// ft_impl::receiver: the receiving side of a transfer. It owns the
// destination folder and the receive folders, the current incoming file and
// the decompression; it reaches the peer, the status, the dialogs and the
// executor through its transfer's core, whose executor everything here runs
// on.
//
// A file's way: on_file_header (recv_file.cpp) resolves the path and opens
// the part file, resumed (recv_resume.cpp) or compared (recv_sync.cpp) when
// it can be; on_file_data writes it; close_file (placement.cpp) places it.
// At the end of the list (recv_end.cpp) the receive folders are placed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/io/netbuf.h"
#include "foundation/task/fut.h"
#include "ft_engine/files/at_path.h"
#include "ft_engine/files/destination_dir.h"
#include "ft_engine/recv/incoming_file.h"
#include "ft_engine/sync/folder_records.h"

namespace zarnjson {
class element;
}

namespace ft_impl {

class packet_inflater;
class transfer_core;
struct file_header_read;

class receiver {
  public:
    explicit receiver(transfer_core& core);
    ~receiver();
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // ---- the start (recv_start.cpp) ----
    // Settles and probes the destination, then acknowledges the start.
    void recv_start(std::string destination, std::string request_key);
    // The host's "destination" option: a plain transfer's files from the next
    // header on, and at the end the received ones, go there.
    void choose_destination(const zarnjson::element& value);

    // ---- the peer's packets (recv_file.cpp, recv_resume.cpp) ----
    void on_file_header(netbuf& packet);
    void on_file_data(netbuf& packet);
    void on_md5_reply(netbuf& packet);

    // ---- the end (recv_end.cpp) ----
    void end_of_list();
    // The older end of the list: the sender gets no notification.
    void end_of_list_without_notification();
    // The session ended: the host answers nothing more.
    void session_ended();

    // ---- for the core ----
    bool header_seen() const { return header_seen_; }
    // The current file's bytes for its "finish" event.
    uint64_t file_bytes() const { return file_bytes_; }
    void close_part() { file_.part.close(); }
    // However the transfer ended: its receive folders are its own.
    void remove_receive_folders();
    // However the transfer ended: the records of the files it placed.
    void write_sync_records() { sync_records_.write(); }

  private:
    // the destination (recv_start.cpp)
    tarq::fut<recv_step> update_destination(std::string folder);
    void try_destination(std::string folder, tarq::fut<recv_step> result);
    // A plain transfer's pending destination (go_on when none, or once applied).
    tarq::fut<recv_step> apply_pending_destination();
    // Makes folder the destination (opened already, or opened here when not).
    void set_destination(const std::string& folder, ft::destination_dir opened);
    void abort_with_text(int64_t reason, const std::string& text);
    // Room in folder (asked through folder_fd when given) for bytes and a
    // margin; otherwise the transfer ends with reason 10.
    bool enough_space(const std::string& folder, uint64_t bytes, int folder_fd = -1);
    // The same for one file, reserved against the folder's last reading: read
    // again when the folder changes, a MiB was reserved since or the rest of
    // the reading does not cover the file, so a statvfs is not paid per file.
    bool room_for_file(const std::string& folder, uint64_t bytes, int folder_fd);
    void report_no_space(const std::string& folder);

    // a file (recv_file.cpp)
    void continue_header(netbuf packet);
    tarq::fut<recv_step> recv_file(netbuf packet);
    // Resolves the header's path and makes the file's record; false: refused, answered.
    bool accept_header(const file_header_read& header);
    recv_step receive_folder();
    // The part file, resumed or fresh, then the answer to the header.
    tarq::fut<recv_step> open_file(const netbuf& remaining, bool compare_whole);
    void open_target_file(netbuf packet, int64_t size, tarq::fut<recv_step> result);
    bool write_data(const netbuf& data);
    // The folders of a relative path below the destination, listed as received.
    void make_folders_of(const std::string& relative);
    // A received folder; in a synchronisation a file in its way is moved aside.
    bool make_folder(const ft::at_path& target);
    // Destination, "/", the current file's relative path.
    std::string target_path() const;

    // resuming and synchronisation (recv_resume.cpp, recv_sync.cpp)
    bool open_part_for_resume();
    void request_digest(bool resume);
    bool skip_synchronised_file(const netbuf& remaining, bool& compare_whole);
    // The closed part file to its target, with the sender's time and record.
    bool place_synchronised_file();
    void restore_time_and_keep_record();
    void mark_same();

    // placement (placement.cpp): the only place that decides where a
    // received file, and at the end the receive folders, go.
    tarq::fut<recv_step> close_file();
    // The closed part file to the target, replacing what is there or not.
    recv_step move_part(const ft::at_path& part, bool replace);
    // The file is not where the sender sent it; the sender hears so at the end.
    void note_not_placed();
    // A closed part file that could not be moved into place.
    void not_placed(const ft::at_path& part);
    void place_receive_folders(tarq::fut<recv_step> done);
    // The last part file, and the receive folders with whatever is left in them.
    void remove_leftovers();

    // the end (recv_end.cpp)
    void report_files_saved();
    void ask_transfer_done(tarq::fut<recv_step> done);
    void after_transfer_done(const zarnjson::element& answer, tarq::fut<recv_step> done);
    void after_files_saved();

    // dialogs (recv_dialogs.cpp); each completes on any thread
    tarq::fut<zarnjson::element> ask_destination_folder(const std::string& dialog,
                                                        const std::string& folder);
    tarq::fut<zarnjson::element> ask_retry_file_create(const std::string& error);
    tarq::fut<zarnjson::element> ask_file_conflict();
    void show_permissions_message();
    // Probes folder with a temporary file; a plain transfer first creates its
    // receive folder there, and folder becomes it. On success opened holds it.
    bool check_destination_writable(std::string& folder, ft::destination_dir& opened);

    transfer_core& core_;
    const bool peer_pre_shutdown_; // the peer's pre_shutdown capability, when used

    std::string destination_, pending_destination_;
    // The one owner of the destination folder's descriptor; each file's
    // target is resolved below it once, at its header.
    ft::destination_dir dest_dir_;
    // The fresh folders a plain transfer receives into (random name,
    // ".file_part"), each reached through the user's folder.
    std::vector<ft::at_path> receive_folders_;
    bool files_not_placed_ = false; // placement.cpp alone sets it

    incoming_file file_; // the current file, or the last one once closed
    bool header_seen_ = false;
    // Data of a skipped file is only acknowledged (the resumption's digest wait, too).
    bool awaiting_digest_ = false;
    bool digest_with_size_ = false; // the digest asked for is a part file's (a resume)
    netbuf held_data_;              // data that came while the digest was awaited
    std::string last_sync_folder_;  // whose stale record files went last
    // The records of the files placed in last_sync_folder_, not yet written.
    ft_sync::folder_records sync_records_;
    uint64_t file_bytes_ = 0, received_packets_ = 0;
    uint32_t crc_ = 0;
    std::unique_ptr<packet_inflater> inflater_;

    // The last free-space reading room_for_file reserves against (no folder: none).
    std::string space_folder_;
    uint64_t space_free_ = 0, space_block_ = 1, space_reserved_ = 0;

    bool open_result_ = false; // the user asked to open the received files
    tarq::fut<zarnjson::element> show_transfer_reply_;
    bool have_show_transfer_ = false;
    // What the end awaits: the host's answer to "transfer_done_saved_", or
    // the session's end, after which none comes.
    tarq::fut<zarnjson::element> saved_answered_;
};

} // namespace ft_impl
