// One received file or folder: its header, the part file, its data packets
// (inflated and checked), and its move into place.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/fs/file_system.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/move_ops.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/flow/crc32.h"
#include "ft_engine/packets/packet_inflater.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/sync/sync_records.h"
#include "ft_engine/transfer/piped_hash.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr tarq::log_ctx open_log("OpenTargetFile");
constexpr int32_t status_short = 1, status_detailed = 2;
constexpr mode_t folder_mode = 0755;

} // namespace

ft::at_path transfer_impl::part_place() const {
    return target_.sibling(part_path_of(target_.name));
}

void transfer_impl::on_file_header(netbuf& packet) {
    TARQ_CHECK_ON(executor());
    // Data waits until this file's opening is decided (a dialog may be open).
    hold_packets();
    header_seen_ = true;
    netbuf header(packet);
    if (!recv_file_.is_open()) {
        continue_header(std::move(header));
        return;
    }
    // A file that could not be placed ends only itself; an abort ends the transfer.
    then(close_recv_file(), [this, header](tarq::fut<int>) mutable {
        if (finished_) {
            release_packets();
            return;
        }
        // A destination chosen meanwhile (the option "destination") takes this file.
        then(apply_pending_destination(), [this, header](tarq::fut<int> applied) mutable {
            if (applied.status() != tarq::fut_done || applied.get() != 0 || finished_) {
                release_packets();
                return;
            }
            continue_header(std::move(header));
        });
    });
}

tarq::fut<int> transfer_impl::apply_pending_destination() {
    tarq::fut<int> result;
    if (type_ != plain_transfer || pending_destination_.empty()) {
        result.set_value(0);
        return result;
    }
    then(update_destination(std::exchange(pending_destination_, "")),
         [this, result](tarq::fut<int> updated) mutable {
             const int code = updated.status() == tarq::fut_done ? updated.get() : 1;
             // The folders the current file was in, so that the files after it
             // that the sender announces no folder for again have them.
             if (code == 0) make_folders_of(relative_path_);
             result.set_value(code);
         });
    return result;
}

void transfer_impl::make_folders_of(const std::string& relative) {
    ft::at_path place;
    if (ft_misc::path_refused(dest_dir_.place(relative, true, place)))
        TARQ_LOG(ft_log, "%1%cannot make the folders of %2%", log_prefix_, relative);
}

void transfer_impl::continue_header(netbuf packet) {
    TARQ_CHECK_ON(executor());
    then(recv_file(std::move(packet)), [this](tarq::fut<int>) { release_packets(); });
}

bool transfer_impl::make_folder(const ft::at_path& target) {
    struct stat info {};
    if (target.make_folder(folder_mode)) return true;
    if (errno != EEXIST || !target.stat(info)) return false;
    if (S_ISDIR(info.st_mode)) return true;
    // The sender replaced a file by a folder since the last synchronisation:
    // the file is kept under a new name, as a file changed here would be.
    if (type_ != synchronisation || !backup_target(target, nullptr)) {
        errno = EEXIST;
        return false;
    }
    TARQ_LOG(ft_log, "%1%file moved aside for folder %2%", log_prefix_, target.path);
    return target.make_folder(folder_mode);
}

tarq::fut<int> transfer_impl::recv_file(netbuf packet) {
    tarq::fut<int> result;
    if (flags::abort_cancelled_fm.enabled() && cancelled_ && peer_pre_shutdown_) {
        result.set_value(1);
        return result;
    }
    file_opened_ = false;
    file_bytes_ = 0;
    crc_ = 0;
    if (flags::hash_in_audit.enabled()) file_hash_->reset();
    file_header_read header = read_file_header(packet);
    const std::string relative =
        from_wire_path(header.relative_path, session_->capabilities().has_rpc_v2);
    const bool is_file = header.is_file;
    awaiting_digest_ = false;
    // The peer names the path: it is resolved once, below the destination
    // folder's descriptor, and every later step of this file goes through it.
    ft::at_path place;
    const ft_misc::path_check checked = dest_dir_.place(relative, false, place);
    if (checked == ft_misc::path_check::malformed) {
        TARQ_LOG(ft_log, "%1%refused path %2%", log_prefix_, relative);
        ack_abort(reason_user_aborted);
        result.set_value(1);
        return result;
    }
    if (ft_misc::path_refused(checked)) {
        // A link inside the destination is this side's, not the sender's
        // fault: that entry alone is refused, as one that cannot be placed.
        TARQ_LOG(ft_log, "%1%not placed %2%: a symbolic link is in its way", log_prefix_, relative);
        files_not_placed_ = true;
        if (header.is_file) {
            // The sender skips the file; any data is only acknowledged.
            awaiting_digest_ = true;
            ack_abort(reason_skip_file);
        } else {
            // The sender does not wait for a folder: it is acknowledged, not made.
            ack_abort(reason_ok);
        }
        result.set_value(1);
        return result;
    }
    relative_path_ = relative;
    target_ = std::move(place);
    const std::string target = target_path();
    set_text("progress.file", target);
    update_status("start", status_short, false);
    update_status("start", status_detailed, false);
    bool compare_whole = false;
    // Folders are never skipped: the sender does not wait for a folder's
    // answer, so a continue would skip the file it is already sending.
    if (type_ == synchronisation && is_file) {
        // What a killed receiver left of its records goes at the folder's next synchronisation.
        // Only the last folder is remembered: files of one folder arrive in a row.
        if (const std::string folder = ft_misc::dir_name(target); folder != last_sync_folder_) {
            ft_sync::remove_stale_temps(target_);
            last_sync_folder_ = folder;
        }
        if (cancelled_ && peer_pre_shutdown_) {
            ack_abort(reason_user_aborted);
            result.set_value(1);
            return result;
        }
        if (skip_synchronised_file(header.remaining, compare_whole)) {
            result.set_value(1);
            return result;
        }
    }
    TARQ_LOG(ft_log, "%1%Recv file %2%", log_prefix_, target);
    if (!is_file) {
        if (!make_folder(target_)) {
            TARQ_LOG(ft_log, "%1%dir create failed %2%", log_prefix_, std::strerror(errno));
            ack_abort(reason_cannot_create_directory);
            result.set_value(1);
            return result;
        }
        ack_abort(reason_ok);
        result.set_value(0);
        return result;
    }
    // An earlier attempt's part file is resumed once the sender's digest of
    // the same prefix matches; otherwise the file starts in a fresh part file.
    const bool resume = open_part_for_resume();
    const uint64_t declared = read_remaining_header(header.remaining).size;
    const uint64_t held = resume ? recv_file_.size() : 0;
    if (!enough_space(ft_misc::dir_name(target), declared - std::min(held, declared),
                      target_.dir_fd())) {
        result.set_value(1);
        return result;
    }
    tarq::fut<int> opened;
    if (resume)
        opened.set_value(0);
    else
        open_target_file(header.remaining, -1, opened);
    tarq::fut<int> out;
    then(opened, [this, out, resume, compare_whole](tarq::fut<int> r) mutable {
        const int code = r.status() == tarq::fut_done ? r.get() : 1;
        if (code == 0) {
            if (resume || compare_whole)
                request_digest(resume);
            else
                ack_abort(reason_ok);
            if (type_ == synchronisation) publish_done();
        }
        out.set_value(code);
    });
    return out;
}

void transfer_impl::open_target_file(netbuf packet, int64_t size, tarq::fut<int> result) {
    std::string error;
    // A fresh name only: never an existing file, never through a link.
    const ft::at_path part = part_place();
    if (recv_file_.open(part, ft::file_create_new, &error)) {
        file_opened_ = true;
        result.set_value(0);
        return;
    }
    TARQ_LOG(open_log, "cannot create %1%: %2%", part.path, error);
    if (cancelled_ && peer_pre_shutdown_) {
        ack_abort(reason_user_aborted);
        result.set_value(1);
        return;
    }
    if (size < 0)
        size =
            static_cast<int64_t>(std::min<uint64_t>(read_remaining_header(packet).size, INT64_MAX));
    if (type_ == remote_file_manager) {
        TARQ_LOG(open_log, "cannot create file");
        if (flags::names_with_slashes.enabled() && error.find("lock") != std::string::npos)
            abort_with_text(reason_cannot_create_file, "File could not be created.");
        else if (flags::raising_file_open.enabled())
            abort_with_text(reason_cannot_create_file,
                            "This file transfer is already in progress.");
        else
            ack_abort(reason_cannot_create_file);
        result.set_value(1);
        return;
    }
    then(ask_retry_file_create(error),
         [this, packet, size, result](tarq::fut<zarnjson::element> reply) mutable {
             const std::string action = answer_text(reply);
             if (action == "retry") {
                 open_target_file(packet, size, result);
                 return;
             }
             if (action == "skip" || action == "ignore") {
                 TARQ_LOG(open_log, "skip %1%", part_place().path);
                 // The sender skips the rest of the file; any data is only acknowledged.
                 awaiting_digest_ = true;
                 progress_.done += static_cast<uint64_t>(size);
                 {
                     tarq::lock_guard g(lock_);
                     uncompressed_meter_.add_sample(static_cast<uint64_t>(size));
                 }
                 publish_done();
                 ack_abort(reason_skip_file);
                 result.set_value(1);
                 return;
             }
             ack_abort(reason_user_aborted);
             result.set_value(1);
         });
}

void transfer_impl::on_file_data(netbuf& packet) {
    if (cancelled_) {
        ack_abort(reason_user_aborted);
        return;
    }
    const bool zip = session_->capabilities().zip;
    data_fields fields;
    const data_check form = read_data(packet, zip, fields);
    // A skipped file's data is still inflated and counted: the compression
    // stream and the sequence run on across files.
    if (!recv_file_.is_open() && !awaiting_digest_) {
        TARQ_LOG(ft_log, "%1%file not opened", log_prefix_);
        ack_abort(reason_cannot_create_file);
        return;
    }
    if (form == data_check::too_long) {
        TARQ_LOG(ft_log, "%1%failed to extract buffer bufferseq=%2%", log_prefix_,
                 received_packets_);
        ack_abort(reason_cannot_write_file);
        return;
    }
    netbuf data;
    if (fields.compressed) {
        const auto inflated = inflater_->inflate(fields.payload, fields.uncompressed_length, data);
        if (inflated == packet_inflater::result::too_long ||
            inflated == packet_inflater::result::overrun ||
            inflated == packet_inflater::result::bad_data) {
            TARQ_LOG(ft_log, "%1%failed to extract buffer bufferseq=%2%", log_prefix_,
                     received_packets_);
            ack_abort(reason_cannot_write_file);
            return;
        }
    } else {
        data = fields.payload;
    }
    if (zip) {
        if (form != data_check::ok ||
            data.size() != static_cast<std::size_t>(fields.uncompressed_length)) {
            TARQ_LOG(ft_log, "%1%failed to extract full bufferseq=%2% orig=%3% got=%4%",
                     log_prefix_, received_packets_, fields.uncompressed_length, data.size());
            ack_abort(reason_invalid_md5);
            return;
        }
        if (fields.sequence && fields.crc) {
            crc_ = crc32_update(crc_, data);
            if (*fields.sequence != received_packets_) {
                TARQ_LOG(ft_log, "%1%failed - invalid file sequence got=%2% exp=%3%", log_prefix_,
                         *fields.sequence, received_packets_);
                ack_abort(reason_invalid_md5);
                return;
            }
            if (crc_ != *fields.crc) {
                TARQ_LOG(ft_log, "%1%failed - crc error seq=%2%", log_prefix_, *fields.sequence);
                ack_abort(reason_invalid_md5);
                return;
            }
        }
    }
    ++received_packets_;
    file_bytes_ += data.size();
    // While the digest is awaited it is not known where the data belongs.
    if (!recv_file_.is_open()) {
        // Skipped: consumed, not kept.
    } else if (awaiting_digest_) {
        held_data_.append(data);
    } else if (!write_data(data)) {
        return;
    }
    if (fields.compressed && data.size() > fields.payload.size()) {
        tarq::lock_guard g(lock_);
        uncompressed_meter_.add_sample(data.size() - fields.payload.size());
    }
    if (fields.ack_request) {
        publish_done();
        ack_abort(reason_ok);
    }
}

bool transfer_impl::write_data(const netbuf& data) {
    if (flags::hash_in_audit.enabled()) file_hash_->update(data);
    try {
        recv_file_.write(data);
        progress_.done += data.size();
        return true;
    } catch (const tarq::exception& e) {
        // Nothing of a file that could not be written all is kept.
        TARQ_LOG(ft_log, "%1%write failed %2%: %3%", log_prefix_, recv_file_.path(), e.what());
    }
    recv_file_.close();
    part_place().unlink();
    ack_abort(reason_cannot_write_file);
    return false;
}

tarq::fut<int> transfer_impl::close_recv_file() {
    tarq::fut<int> result;
    if (!recv_file_.is_open()) {
        result.set_value(0);
        return result;
    }
    const ft::at_path part = part_place();
    TARQ_LOG(ft_log, "%1%CloseRecvFile %2%", log_prefix_, part.path);
    std::string error;
    const bool closed = recv_file_.finish(&error);
    if (!closed || cancelled_) {
        // A file is moved into place only when all of it reached the system;
        // a cancelled transfer's may be cut short, so it is never placed
        // (whatever abort_cancelled_fm says).
        // A part file this transfer resumed but did not make stays for the next.
        if (!closed || file_opened_ || !flags::delete_own_part_only.enabled()) part.unlink();
        if (!closed) {
            TARQ_LOG(ft_log, "%1%close failed %2%: %3%", log_prefix_, part.path, error);
            ack_abort(reason_cannot_write_file);
        }
        result.set_value(-1);
        return result;
    }
    if (flags::hash_in_finish_event.enabled()) update_status("finish", status_detailed, false);
    if (type_ == synchronisation) {
        const int placed = place_synchronised_file();
        if (placed < 0) not_placed(part);
        result.set_value(placed);
        return result;
    }
    // Every step below is relative to the folder resolved at the header.
    const auto move = [this, part](const ft::at_path& to, bool replace) {
        try {
            part.move_to(to, replace);
            return 0;
        } catch (const tarq::exception& e) {
            TARQ_LOG(ft_log, "%1%Failed to %2% file %3%: %4%", log_prefix_,
                     replace ? "overwrite transfer" : "move", to.path, e.what());
            not_placed(part);
            return -1;
        }
    };
    if (type_ == remote_file_manager && target_.exists()) {
        then(ask_file_conflict(),
             [this, part, move, result](tarq::fut<zarnjson::element> reply) mutable {
                 const int answer = conflict_answer(reply);
                 if (answer == 1) {
                     // A free "(n)" name; save_conflicts_in_place keeps it in the target's folder.
                     std::string relative = relative_path_;
                     unique_target_name(target_path(), relative);
                     ft::at_path place;
                     if (ft_misc::path_refused(dest_dir_.place(relative, false, place))) {
                         TARQ_LOG(ft_log, "%1%Failed to update transfer destination file %2%",
                                  log_prefix_, relative);
                         not_placed(part);
                         result.set_value(-1);
                         return;
                     }
                     relative_path_ = relative;
                     target_ = std::move(place);
                     result.set_value(move(target_, false));
                 } else if (answer == 2) {
                     result.set_value(move(target_, true));
                 } else {
                     end_with_cancel(false);
                     if (flags::abort_cancelled_fm.enabled()) {
                         part.unlink();
                         ack_abort(reason_user_aborted);
                     } else {
                         // The part file stays, under the name the end's clean-up skips.
                         relative_path_ += part_suffix;
                         target_ = target_.sibling(target_.name + part_suffix);
                     }
                     result.set_value(-1);
                 }
             });
        return result;
    }
    result.set_value(move(target_, false));
    return result;
}

void transfer_impl::not_placed(const ft::at_path& part) {
    // The sender is told at the end that not everything was saved.
    files_not_placed_ = true;
    // A plain transfer's receive folder is moved into the user's folder at the
    // end: its part file must not go with it. Elsewhere it stays for a retry.
    if (type_ == plain_transfer) part.unlink();
}

} // namespace ft_impl
