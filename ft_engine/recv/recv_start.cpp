// The destination of a receiving transfer: settled and probed before the
// start is acknowledged, and changed when the user picks another folder.
#include <algorithm>
#include <cstdint>

#include "foundation/abi/plugin.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/packets/packet_inflater.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/recv/receiver.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr const char* no_privileges = "Unable to save files because your user does not have "
                                      "sufficient privileges to save to the target directory.";
// Added to the bytes asked for in both space checks below, so even a need of 0 bytes requires
// 1048576 bytes free.
constexpr uint64_t free_space_margin = 1048576;
// Bytes reserved against one free-space reading before it is read again.
constexpr uint64_t reread_free_space_after = 1048576;

// Compares before adding because an unsigned sum wraps: with a = UINT64_MAX - 5 and b = 10, a
// exceeds UINT64_MAX - 10, so the result stays at UINT64_MAX instead of becoming 4.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A file takes whole blocks, and at least one.
uint64_t blocks_of(uint64_t bytes, uint64_t block) {
    // With blocks of 4096, sizes 0, 1 and 4096 each take one block, and 4097 takes two, 8192
    // bytes. The block size must not be 0, since it divides here.
    const uint64_t count = bytes / block + (bytes % block != 0 || bytes == 0 ? 1 : 0);
    return count > UINT64_MAX / block ? UINT64_MAX : count * block;
}

} // namespace

receiver::receiver(transfer_core& core)
    : core_(core), peer_pre_shutdown_(flags::use_pre_shutdown.enabled() &&
                                      core.session().capabilities().pre_shutdown),
      inflater_(std::make_unique<packet_inflater>()) {}

receiver::~receiver() = default;

// Only stores the choice; nothing changes until apply_pending_destination takes it up.
void receiver::choose_destination(const zarnjson::element& value) {
    value.get_string(pending_destination_);
}

// The text goes along only when the flag is on, the reason is an abort and there is text to send.
// In every other case the peer gets the bare reason.
void receiver::abort_with_text(int64_t reason, const std::string& text) {
    if (ft_impl::flags::expand_stop_reason.enabled() && is_abort(reason) && !text.empty())
        core_.ack_abort_text(reason, text);
    else
        core_.ack_abort(reason);
}

// On false the abort has already been acknowledged through report_no_space, so a caller just stops
// and must not send a second one. Nothing is reserved here, unlike in room_for_file.
bool receiver::enough_space(const std::string& folder, uint64_t bytes, int folder_fd) {
    // An announced size near 2^64 must not wrap round to a small need.
    if (check_free_space(folder, saturating_add(bytes, free_space_margin), folder_fd)) return true;
    report_no_space(folder);
    return false;
}

// Saves a free-space query per file by deciding from the last reading of the same folder, less
// what was promised since. With blocks of 4096 and files of 500000 bytes, each reserves 503808:
// after two files 1007616 is reserved, still below 1048576, so the third may use the old reading,
// and the fourth forces a new one.
bool receiver::room_for_file(const std::string& folder, uint64_t bytes, int folder_fd) {
    // The folder's records not yet written need their room as well.
    const auto needed_with = [&](uint64_t block) {
        return saturating_add(saturating_add(bytes, free_space_margin),
                              sync_records_.room_needed(block));
    };
    if (!space_folder_.empty() && space_folder_ == folder &&
        space_reserved_ < reread_free_space_after) {
        const uint64_t needed = needed_with(space_block_);
        // Clamped to 0, because an unsigned difference below zero would look like a huge amount of
        // free space.
        const uint64_t left = space_free_ > space_reserved_ ? space_free_ - space_reserved_ : 0;
        if (needed <= left) {
            // The margin and the records' room are left out of the reservation: needed_with adds
            // them afresh for each file, and reserving them too would count them again and again.
            space_reserved_ = saturating_add(space_reserved_, blocks_of(bytes, space_block_));
            return true;
        }
    }
    // A file that does not fit the reserve is decided by a fresh reading,
    // as every file was when each was asked for.
    uint64_t available = 0, block = 1;
    if (!read_free_space(folder, folder_fd, available, block)) {
        space_folder_.clear(); // cannot ask: a shortage shows as a failed write
        return true;
    }
    space_folder_ = folder;
    space_free_ = available;
    space_block_ = block;
    // Earlier reservations belong to the reading just replaced. If this file does not fit, the
    // reading stays with nothing reserved, and a smaller file can still be accepted from it.
    space_reserved_ = 0;
    const uint64_t needed = needed_with(block);
    if (needed <= available) {
        space_reserved_ = blocks_of(bytes, block);
        return true;
    }
    TARQ_LOG(ft_log, "%1%%2% bytes needed, %3% free", core_.log_prefix(), needed, available);
    report_no_space(folder);
    return false;
}

void receiver::report_no_space(const std::string& folder) {
    TARQ_LOG(ft_log, "%1%not enough free space in %2%", core_.log_prefix(), folder);
    abort_with_text(reason_cannot_write_file, "There is not enough free space to save the files.");
}

// Each transfer type settles the destination in its own way, and the continuation at the end runs
// once that is decided. The start is acknowledged with reason_ok only there, after the folder is
// set. Every path that stops acknowledges an abort itself, so the continuation stays silent on any
// step but go_on.
void receiver::recv_start(std::string destination, std::string) {
    TARQ_LOG(ft_log, "%1%starting packet thread for %2%", core_.log_prefix(), core_.key());
    core_.set_number("progress.size", static_cast<int64_t>(core_.progress().total));
    tarq::fut<recv_step> settled;
    if (core_.type() == synchronisation) {
        // The user picks the folder the tree is synchronised into.
        core_.then(
            ask_destination_folder("change_destination_sync", core_.session().destination_folder()),
            [this, settled](tarq::fut<zarnjson::element> reply) mutable {
                const std::string chosen = answer_text(reply);
                if (chosen.empty()) {
                    core_.ack_abort(reason_user_aborted);
                    settled.set_value(recv_step::stopped);
                    return;
                }
                // The chosen folder goes through the same probe as any other, so the user may be
                // asked again before this settles.
                core_.then(update_destination(chosen), [settled](tarq::fut<recv_step> r) mutable {
                    settled.set_value(step_of(r));
                });
            });
    } else if (core_.type() == remote_file_manager) {
        if (destination.empty()) {
            core_.ack_abort(reason_user_aborted);
            return;
        }
        // No question is put to the user for this type: a folder that fails the probe ends the
        // transfer at once. Returning before the continuation is attached means nothing more is
        // sent.
        ft::destination_dir opened;
        if (!check_destination_writable(destination, opened)) {
            abort_with_text(reason_cannot_create_file, no_privileges);
            return;
        }
        set_destination(destination, std::move(opened));
        settled.set_value(recv_step::go_on);
    } else {
        // The reply is kept for later and not waited for, so the destination is settled meanwhile.
        if (flags::show_transfer.enabled()) {
            zarnjson::element args;
            args.make_object()["t_id"].make_number() = core_.number();
            show_transfer_reply_ = core_.ask("show_transfer", args);
            have_show_transfer_ = true;
        }
        settled = update_destination(core_.session().destination_folder());
    }
    // destination_ is valid here because set_destination runs before go_on is reported. The space
    // check asks only for what is still to come: with a total of 100 and 30 done, 70. The min
    // keeps a done count above the total from wrapping the difference.
    core_.then(settled, [this](tarq::fut<recv_step> r) {
        if (step_of(r) != recv_step::go_on) return;
        // A synchronisation writes only what its records do not skip: its
        // files are checked one by one as their headers arrive.
        if (core_.type() != synchronisation &&
            !enough_space(destination_, core_.progress().total - std::min(core_.progress().done,
                                                                          core_.progress().total)))
            return;
        core_.ack_abort(reason_ok);
        core_.release_packets();
    });
}

void receiver::set_destination(const std::string& folder, ft::destination_dir opened) {
    // A folder the probe refused is still opened, when it can be: the user chose it.
    if (!opened.is_open()) opened.open(folder);
    dest_dir_ = std::move(opened);
    core_.set_text("destination", folder);
    destination_ = folder;
}

// Gives go_on once set_destination has run, or stopped once an abort has been acknowledged. An
// empty folder leaves nothing to probe, so the user is asked first.
tarq::fut<recv_step> receiver::update_destination(std::string folder) {
    TARQ_LOG(ft_log, "%1%updating destination folder \"%2%\"", core_.log_prefix(), folder);
    tarq::fut<recv_step> result;
    if (!folder.empty()) {
        try_destination(folder, result);
        return result;
    }
    core_.then(ask_destination_folder("change_destination_folder", folder),
               [this, result](tarq::fut<zarnjson::element> reply) mutable {
                   const std::string chosen = answer_text(reply);
                   if (chosen.empty()) {
                       core_.ack_abort(reason_user_aborted);
                       result.set_value(recv_step::stopped);
                       return;
                   }
                   TARQ_LOG(ft_log, "%1%using \"%2%\"", core_.log_prefix(), chosen);
                   try_destination(chosen, result);
               });
    return result;
}

// Repeats through its own callbacks until a folder passes the probe, the user continues
// regardless, or the user gives up. Each of these ends sets the result once; a retry with a new
// folder hands the same result on. The folder is taken by value because the callbacks run after
// this call has returned.
void receiver::try_destination(std::string folder, tarq::fut<recv_step> result) {
    // The probe works on a copy, so the questions below and the "continue" answer use the folder
    // as it was given.
    std::string probed = folder;
    ft::destination_dir opened;
    if (check_destination_writable(probed, opened)) {
        set_destination(probed, std::move(opened));
        TARQ_LOG(ft_log, "%1%set to %2%", core_.log_prefix(), probed);
        result.set_value(recv_step::go_on);
        return;
    }
    core_.then(ask_destination_folder("change_destination_access", folder),
               [this, folder, result](tarq::fut<zarnjson::element> reply) mutable {
                   const std::string action = answer_text(reply);
                   if (action == "continue") {
                       // The handle is passed unopened, which makes set_destination try to open
                       // the folder itself.
                       set_destination(folder, ft::destination_dir());
                       result.set_value(recv_step::go_on);
                       return;
                   }
                   if (action == "retry") {
                       core_.then(ask_destination_folder("change_destination_folder", folder),
                                  [this, result](tarq::fut<zarnjson::element> again) mutable {
                                      const std::string chosen = answer_text(again);
                                      if (chosen.empty()) {
                                          core_.ack_abort(reason_user_aborted);
                                          result.set_value(recv_step::stopped);
                                          return;
                                      }
                                      try_destination(chosen, result);
                                  });
                       return;
                   }
                   // No answer is reported as the access failure itself; any answer other than the
                   // two above counts as the user's refusal.
                   if (action.empty())
                       abort_with_text(reason_cannot_create_file, no_privileges);
                   else
                       core_.ack_abort(reason_user_aborted);
                   result.set_value(recv_step::stopped);
               });
}

// Without a pending choice, or for another transfer type, the step is settled at once and the
// destination stays as it is.
tarq::fut<recv_step> receiver::apply_pending_destination() {
    if (core_.type() != plain_transfer || pending_destination_.empty())
        return at_once(recv_step::go_on);
    tarq::fut<recv_step> result;
    // The choice is emptied as it is taken, so it is applied once, and one made while this update
    // waits for the user is kept for the next call.
    core_.then(update_destination(std::exchange(pending_destination_, "")),
               [this, result](tarq::fut<recv_step> updated) mutable {
                   const recv_step code = step_of(updated);
                   // The folders the current file was in, so that the files after it
                   // that the sender announces no folder for again have them.
                   if (code == recv_step::go_on) make_folders_of(file_.relative);
                   // Set after the folders are attempted, so whoever waits on this step does not
                   // go on before them.
                   result.set_value(code);
               });
    return result;
}

// A refusal is only logged; the step that called this still reports go_on.
void receiver::make_folders_of(const std::string& relative) {
    ft::at_path place;
    if (ft_misc::path_refused(dest_dir_.place(relative, true, place)))
        TARQ_LOG(ft_log, "%1%cannot make the folders of %2%", core_.log_prefix(), relative);
}

} // namespace ft_impl
