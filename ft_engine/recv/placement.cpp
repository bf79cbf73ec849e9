// Where received files go: each file when it closes, and at the end of the
// list the receive folders of a plain transfer. Whatever is not placed is
// noted here alone, so that the sender hears "saved" only for all of it.
#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/base/exception.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/process/desktop_tools.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/move_ops.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/recv/move_into_place.h"
#include "ft_engine/recv/receiver.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr int32_t status_detailed = 2;

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

ft::at_path incoming_file::part_place() const {
    return target.sibling(part_path_of(target.name));
}

// ---- one file ------------------------------------------------------------------------

tarq::fut<recv_step> receiver::close_file() {
    if (!file_.part.is_open()) return at_once(recv_step::go_on);
    const ft::at_path part = file_.part_place();
    TARQ_LOG(ft_log, "%1%CloseRecvFile %2%", core_.log_prefix(), part.path);
    std::string error;
    const bool closed = file_.part.finish(&error);
    if (!closed || core_.cancelled()) {
        // A file is moved into place only when all of it reached the system;
        // a cancelled transfer's may be cut short, so it is never placed
        // (whatever abort_cancelled_fm says).
        // A part file this transfer resumed but did not make stays for the next.
        if (!closed || file_.opened || !flags::delete_own_part_only.enabled()) part.unlink();
        if (!closed) {
            TARQ_LOG(ft_log, "%1%close failed %2%: %3%", core_.log_prefix(), part.path, error);
            core_.ack_abort(reason_cannot_write_file);
        }
        return at_once(recv_step::not_placed);
    }
    if (flags::hash_in_finish_event.enabled())
        core_.update_status("finish", status_detailed, false);
    if (core_.type() == synchronisation) {
        file_.placed = place_synchronised_file();
        if (!file_.placed) not_placed(part);
        return at_once(file_.placed ? recv_step::go_on : recv_step::not_placed);
    }
    if (core_.type() == remote_file_manager && file_.target.exists()) {
        tarq::fut<recv_step> result;
        core_.then(ask_file_conflict(),
                   [this, part, result](tarq::fut<zarnjson::element> reply) mutable {
                       const int answer = conflict_answer(reply);
                       if (answer == 1) {
                           // A free "(n)" name; save_conflicts_in_place keeps it in the target's
                           // folder.
                           std::string relative = file_.relative;
                           unique_target_name(target_path(), relative);
                           ft::at_path place;
                           if (ft_misc::path_refused(dest_dir_.place(relative, false, place))) {
                               TARQ_LOG(ft_log, "%1%Failed to update transfer destination file %2%",
                                        core_.log_prefix(), relative);
                               not_placed(part);
                               result.set_value(recv_step::not_placed);
                               return;
                           }
                           file_.relative = relative;
                           file_.target = std::move(place);
                           result.set_value(move_part(part, false));
                       } else if (answer == 2) {
                           result.set_value(move_part(part, true));
                       } else {
                           core_.end_with_cancel(false);
                           if (flags::abort_cancelled_fm.enabled()) {
                               part.unlink();
                               core_.ack_abort(reason_user_aborted);
                           } else {
                               // The part file stays, under the name the end's clean-up skips.
                               file_.relative += part_suffix;
                               file_.target = file_.target.sibling(file_.target.name + part_suffix);
                           }
                           result.set_value(recv_step::not_placed);
                       }
                   });
        return result;
    }
    return at_once(move_part(part, false));
}

recv_step receiver::move_part(const ft::at_path& part, bool replace) {
    // Relative to the folder resolved at the header.
    try {
        part.move_to(file_.target, replace);
        file_.placed = true;
        return recv_step::go_on;
    } catch (const tarq::exception& e) {
        TARQ_LOG(ft_log, "%1%Failed to %2% file %3%: %4%", core_.log_prefix(),
                 replace ? "overwrite transfer" : "move", file_.target.path, e.what());
        not_placed(part);
        return recv_step::not_placed;
    }
}

void receiver::note_not_placed() {
    // The sender is told at the end that not everything was saved.
    files_not_placed_ = true;
}

void receiver::not_placed(const ft::at_path& part) {
    note_not_placed();
    // A plain transfer's receive folder is moved into the user's folder at the
    // end: its part file must not go with it. Elsewhere it stays for a retry.
    if (core_.type() == plain_transfer) part.unlink();
}

// ---- the receive folders -----------------------------------------------------------------

void receiver::place_receive_folders(tarq::fut<recv_step> done) {
    if (core_.type() != plain_transfer) {
        if (open_result_) tarq::xdg_open(destination_);
        done.set_value(recv_step::go_on);
        return;
    }
    // Files went straight to the folder when the user chose it over a failed probe.
    if (receive_folders_.empty()) {
        done.set_value(recv_step::go_on);
        return;
    }
    // The newest receive folder's parent is the final folder, reached through
    // the descriptor its receive folder was made in.
    const std::string final_folder = parent_of(receive_folders_.back().path);
    const ft::at_path final_place{receive_folders_.back().dir, ".", final_folder};
    ft_misc::mover mover;
    mover.session = &core_.session();
    mover.transfer_number = std::to_string(core_.number());
    mover.replace_or_save = ft_misc::ask_replace_or_save;
    core_.then(
        start_move_into_place(mover, receive_folders_, final_place),
        [this, done, final_folder](tarq::fut<move_outcome> r) mutable {
            const move_outcome out = r.status() == tarq::fut_done ? r.get() : move_outcome{};
            // Whatever was placed stays; the sender hears "saved" only for all of it.
            if (!out.all_placed) note_not_placed();
            for (const auto& moved : out.moved) {
                core_.set_text("progress.file", moved);
                core_.set_text("destination", final_folder);
            }
            if (out.cancelled) {
                core_.end_with_cancel(false);
                if (!flags::quiet_cancel_after_dup.enabled() &&
                    flags::destination_and_status.enabled())
                    show_permissions_message();
            }
            if (!out.error.empty()) {
                (void)core_.ask("transfer_done_errors",
                                string_fields({{"text", "[]File(s) could not be transferred to the "
                                                        "remote download location.</br><_arg "
                                                        "_T=\"error\">%1</_arg>"},
                                               {"%1", out.error},
                                               {"expecting", "map(action(cancel))"},
                                               {"transfer_id", std::to_string(core_.number())}}));
            }
            if (!out.saved.empty()) {
                std::string list;
                for (const auto& path : out.saved)
                    list += path + "</br>";
                (void)core_.ask("transfer_done_saved",
                                string_fields({{"text", "Destination file already exists.</br></br>"
                                                        "Saving to new file name:<_arg "
                                                        "_T=\"changed\">%1</_arg>."},
                                               {"%1", list},
                                               {"expecting", ""},
                                               {"transfer_id", std::to_string(core_.number())}}));
            }
            if (open_result_ && !core_.cancelled()) tarq::xdg_open(final_folder);
            done.set_value(recv_step::go_on);
        });
}

void receiver::remove_leftovers() {
    // The last file's part file, when it is still there and no one holds it.
    if (!file_.relative.empty()) try {
            ft::file::remove_if_unlocked(file_.part_place());
        } catch (const tarq::exception&) {
            // Held by another transfer, or already gone: it stays as it is.
        }
    remove_receive_folders();
}

void receiver::remove_receive_folders() {
    // What was not moved into place (a cancel, a failed move) is in the
    // receive folders, which are this transfer's own: they go with it.
    for (auto it = receive_folders_.rbegin(); it != receive_folders_.rend(); ++it) {
        TARQ_LOG(ft_log, "%1%removing tmp dir: %2%", core_.log_prefix(), it->path);
        if (!it->remove_tree())
            TARQ_LOG(ft_log, "%1%cannot remove %2%: %3%", core_.log_prefix(), it->path,
                     std::strerror(errno));
    }
    receive_folders_.clear();
}

} // namespace ft_impl
