// One received file or folder, from its header on: its path resolved below
// the destination, its part file made (or resumed), and its data packets
// inflated, checked and written. Its placement is placement.cpp's.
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
#include "ft_engine/recv/receiver.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/sync/sync_records.h"
#include "ft_engine/transfer/piped_hash.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr tarq::log_ctx open_log("OpenTargetFile");
constexpr int32_t status_short = 1, status_detailed = 2;
constexpr mode_t folder_mode = 0755;

} // namespace

std::string receiver::target_path() const {
    return destination_ + "/" + file_.relative;
}

void receiver::on_file_header(netbuf& packet) {
    TARQ_CHECK_ON(core_.executor());
    // Data waits until this file's opening is decided (a dialog may be open).
    core_.hold_packets();
    header_seen_ = true;
    netbuf header(packet);
    if (!file_.part.is_open()) {
        continue_header(std::move(header));
        return;
    }
    // A file that could not be placed ends only itself; an abort ends the transfer.
    core_.then(close_file(), [this, header](tarq::fut<recv_step>) mutable {
        if (core_.finished()) {
            core_.release_packets();
            return;
        }
        // A destination chosen meanwhile (the option "destination") takes this file.
        core_.then(apply_pending_destination(),
                   [this, header](tarq::fut<recv_step> applied) mutable {
                       if (step_of(applied) != recv_step::go_on || core_.finished()) {
                           core_.release_packets();
                           return;
                       }
                       continue_header(std::move(header));
                   });
    });
}

void receiver::continue_header(netbuf packet) {
    TARQ_CHECK_ON(core_.executor());
    core_.then(recv_file(std::move(packet)),
               [this](tarq::fut<recv_step>) { core_.release_packets(); });
}

tarq::fut<recv_step> receiver::recv_file(netbuf packet) {
    if (flags::abort_cancelled_fm.enabled() && core_.cancelled() && peer_pre_shutdown_)
        return at_once(recv_step::stopped);
    file_bytes_ = 0;
    crc_ = 0;
    if (flags::hash_in_audit.enabled()) core_.file_hash().reset();
    const file_header_read header = read_file_header(packet);
    awaiting_digest_ = false;
    if (!accept_header(header)) return at_once(recv_step::stopped);
    const std::string target = target_path();
    core_.set_text("progress.file", target);
    core_.update_status("start", status_short, false);
    core_.update_status("start", status_detailed, false);
    bool compare_whole = false;
    // Folders are never skipped: the sender does not wait for a folder's
    // answer, so a continue would skip the file it is already sending.
    if (core_.type() == synchronisation && header.is_file) {
        // What a killed receiver left of its records goes at the folder's next synchronisation.
        // Only the last folder is remembered: files of one folder arrive in a row.
        if (const std::string folder = ft_misc::dir_name(target); folder != last_sync_folder_) {
            // The folder left is done (until the list comes back to it).
            sync_records_.write();
            ft_sync::remove_stale_temps(file_.target);
            last_sync_folder_ = folder;
        }
        if (core_.cancelled() && peer_pre_shutdown_) {
            core_.ack_abort(reason_user_aborted);
            return at_once(recv_step::stopped);
        }
        if (skip_synchronised_file(header.remaining, compare_whole))
            return at_once(recv_step::stopped);
    }
    TARQ_LOG(ft_log, "%1%Recv file %2%", core_.log_prefix(), target);
    if (!header.is_file) return at_once(receive_folder());
    return open_file(header.remaining, compare_whole);
}

bool receiver::accept_header(const file_header_read& header) {
    const std::string relative =
        from_wire_path(header.relative_path, core_.session().capabilities().has_rpc_v2);
    // The peer names the path: it is resolved once, below the destination
    // folder's descriptor, and every later step of this file goes through it.
    ft::at_path place;
    struct stat found {};
    const ft_misc::path_check checked = dest_dir_.place(relative, false, place, nullptr, &found);
    if (checked == ft_misc::path_check::malformed) {
        TARQ_LOG(ft_log, "%1%refused path %2%", core_.log_prefix(), relative);
        core_.ack_abort(reason_user_aborted);
        return false;
    }
    if (ft_misc::path_refused(checked)) {
        // A link inside the destination is this side's, not the sender's
        // fault: that entry alone is refused, as one that cannot be placed.
        TARQ_LOG(ft_log, "%1%not placed %2%: a symbolic link is in its way", core_.log_prefix(),
                 relative);
        note_not_placed();
        if (header.is_file) {
            // The sender skips the file; any data is only acknowledged.
            awaiting_digest_ = true;
            core_.ack_abort(reason_skip_file);
        } else {
            // The sender does not wait for a folder: it is acknowledged, not made.
            core_.ack_abort(reason_ok);
        }
        return false;
    }
    // This file's record, for each of its steps and, once placed, for the end.
    file_ = incoming_file();
    file_.relative = relative;
    file_.target = std::move(place);
    file_.found = found;
    return true;
}

recv_step receiver::receive_folder() {
    if (!make_folder(file_.target)) {
        TARQ_LOG(ft_log, "%1%dir create failed %2%", core_.log_prefix(), std::strerror(errno));
        core_.ack_abort(reason_cannot_create_directory);
        return recv_step::stopped;
    }
    core_.ack_abort(reason_ok);
    return recv_step::go_on;
}

bool receiver::make_folder(const ft::at_path& target) {
    struct stat info {};
    if (target.make_folder(folder_mode)) return true;
    if (errno != EEXIST || !target.stat(info)) return false;
    if (S_ISDIR(info.st_mode)) return true;
    // The sender replaced a file by a folder since the last synchronisation:
    // the file is kept under a new name, as a file changed here would be.
    if (core_.type() != synchronisation || !backup_target(target, nullptr)) {
        errno = EEXIST;
        return false;
    }
    TARQ_LOG(ft_log, "%1%file moved aside for folder %2%", core_.log_prefix(), target.path);
    return target.make_folder(folder_mode);
}

tarq::fut<recv_step> receiver::open_file(const netbuf& remaining, bool compare_whole) {
    // An earlier attempt's part file is resumed once the sender's digest of
    // the same prefix matches; otherwise the file starts in a fresh part file.
    const bool resume = open_part_for_resume();
    const uint64_t declared = read_remaining_header(remaining).size;
    const uint64_t held = resume ? file_.part.size() : 0;
    if (!room_for_file(ft_misc::dir_name(target_path()), declared - std::min(held, declared),
                       file_.target.dir_fd()))
        return at_once(recv_step::stopped);
    tarq::fut<recv_step> opened;
    if (resume)
        opened.set_value(recv_step::go_on);
    else
        open_target_file(remaining, -1, opened);
    tarq::fut<recv_step> out;
    core_.then(opened, [this, out, resume, compare_whole](tarq::fut<recv_step> r) mutable {
        const recv_step code = step_of(r);
        if (code == recv_step::go_on) {
            if (resume || compare_whole)
                request_digest(resume);
            else
                core_.ack_abort(reason_ok);
            if (core_.type() == synchronisation) core_.publish_done();
        }
        out.set_value(code);
    });
    return out;
}

void receiver::open_target_file(netbuf packet, int64_t size, tarq::fut<recv_step> result) {
    std::string error;
    // A fresh name only: never an existing file, never through a link.
    const ft::at_path part = file_.part_place();
    if (file_.part.open(part, ft::file_create_new, &error)) {
        file_.opened = true;
        result.set_value(recv_step::go_on);
        return;
    }
    TARQ_LOG(open_log, "cannot create %1%: %2%", part.path, error);
    if (core_.cancelled() && peer_pre_shutdown_) {
        core_.ack_abort(reason_user_aborted);
        result.set_value(recv_step::stopped);
        return;
    }
    if (size < 0)
        size =
            static_cast<int64_t>(std::min<uint64_t>(read_remaining_header(packet).size, INT64_MAX));
    if (core_.type() == remote_file_manager) {
        TARQ_LOG(open_log, "cannot create file");
        if (flags::names_with_slashes.enabled() && error.find("lock") != std::string::npos)
            abort_with_text(reason_cannot_create_file, "File could not be created.");
        else if (flags::raising_file_open.enabled())
            abort_with_text(reason_cannot_create_file,
                            "This file transfer is already in progress.");
        else
            core_.ack_abort(reason_cannot_create_file);
        result.set_value(recv_step::stopped);
        return;
    }
    core_.then(ask_retry_file_create(error),
               [this, packet, size, result](tarq::fut<zarnjson::element> reply) mutable {
                   const std::string action = answer_text(reply);
                   if (action == "retry") {
                       open_target_file(packet, size, result);
                       return;
                   }
                   if (action == "skip" || action == "ignore") {
                       TARQ_LOG(open_log, "skip %1%", file_.part_place().path);
                       // The sender skips the rest of the file; any data is only acknowledged.
                       awaiting_digest_ = true;
                       core_.progress().done += static_cast<uint64_t>(size);
                       core_.count_uncompressed(static_cast<uint64_t>(size));
                       core_.publish_done();
                       core_.ack_abort(reason_skip_file);
                       result.set_value(recv_step::stopped);
                       return;
                   }
                   core_.ack_abort(reason_user_aborted);
                   result.set_value(recv_step::stopped);
               });
}

void receiver::on_file_data(netbuf& packet) {
    if (core_.cancelled()) {
        core_.ack_abort(reason_user_aborted);
        return;
    }
    const bool zip = core_.session().capabilities().zip;
    data_fields fields;
    const data_check form = read_data(packet, zip, fields);
    // A skipped file's data is still inflated and counted: the compression
    // stream and the sequence run on across files.
    if (!file_.part.is_open() && !awaiting_digest_) {
        TARQ_LOG(ft_log, "%1%file not opened", core_.log_prefix());
        core_.ack_abort(reason_cannot_create_file);
        return;
    }
    if (form == data_check::too_long) {
        TARQ_LOG(ft_log, "%1%failed to extract buffer bufferseq=%2%", core_.log_prefix(),
                 received_packets_);
        core_.ack_abort(reason_cannot_write_file);
        return;
    }
    netbuf data;
    if (fields.compressed) {
        const auto inflated = inflater_->inflate(fields.payload, fields.uncompressed_length, data);
        if (inflated == packet_inflater::result::too_long ||
            inflated == packet_inflater::result::overrun ||
            inflated == packet_inflater::result::bad_data) {
            TARQ_LOG(ft_log, "%1%failed to extract buffer bufferseq=%2%", core_.log_prefix(),
                     received_packets_);
            core_.ack_abort(reason_cannot_write_file);
            return;
        }
    } else {
        data = fields.payload;
    }
    if (zip) {
        if (form != data_check::ok ||
            data.size() != static_cast<std::size_t>(fields.uncompressed_length)) {
            TARQ_LOG(ft_log, "%1%failed to extract full bufferseq=%2% orig=%3% got=%4%",
                     core_.log_prefix(), received_packets_, fields.uncompressed_length,
                     data.size());
            core_.ack_abort(reason_invalid_md5);
            return;
        }
        if (fields.sequence && fields.crc) {
            crc_ = crc32_update(crc_, data);
            if (*fields.sequence != received_packets_) {
                TARQ_LOG(ft_log, "%1%failed - invalid file sequence got=%2% exp=%3%",
                         core_.log_prefix(), *fields.sequence, received_packets_);
                core_.ack_abort(reason_invalid_md5);
                return;
            }
            if (crc_ != *fields.crc) {
                TARQ_LOG(ft_log, "%1%failed - crc error seq=%2%", core_.log_prefix(),
                         *fields.sequence);
                core_.ack_abort(reason_invalid_md5);
                return;
            }
        }
    }
    ++received_packets_;
    file_bytes_ += data.size();
    // While the digest is awaited it is not known where the data belongs.
    if (!file_.part.is_open()) {
        // Skipped: consumed, not kept.
    } else if (awaiting_digest_) {
        held_data_.append(data);
    } else if (!write_data(data)) {
        return;
    }
    if (fields.compressed && data.size() > fields.payload.size())
        core_.count_uncompressed(data.size() - fields.payload.size());
    if (fields.ack_request) {
        core_.publish_done();
        core_.ack_abort(reason_ok);
    }
}

bool receiver::write_data(const netbuf& data) {
    if (flags::hash_in_audit.enabled()) core_.file_hash().update(data);
    try {
        file_.part.write(data);
        core_.progress().done += data.size();
        return true;
    } catch (const tarq::exception& e) {
        // Nothing of a file that could not be written all is kept.
        TARQ_LOG(ft_log, "%1%write failed %2%: %3%", core_.log_prefix(), file_.part.path(),
                 e.what());
    }
    file_.part.close();
    file_.part_place().unlink();
    core_.ack_abort(reason_cannot_write_file);
    return false;
}

} // namespace ft_impl
