// The end of a transfer's list: the last file is closed, the user told, the
// received files moved into their final folder and the sender notified.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/process/desktop_tools.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/file.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/recv/move_into_place.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr int32_t detailed_record = 2;

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void transfer_impl::end_of_list() {
    TARQ_CHECK_ON(executor());
    publish_done();
    if (!flags::improve_code.enabled()) {
        end_of_list_without_notification();
        return;
    }
    // Without the hash in each file's event, the last file's "finish" comes here.
    if (!cancelled_ && !flags::hash_in_finish_event.enabled())
        update_status("finish", detailed_record, false);
    // A cancelled receiver without destination still tells the sender how it ended.
    const bool no_destination =
        destination_.empty() && !(flags::full_disk_fix.enabled() && cancelled_);
    if (is_sender_ || no_destination) {
        finish();
        return;
    }
    set_text("status", "finalize");
    then(close_recv_file(), [this](tarq::fut<int>) {
        if (type_ == plain_transfer && have_show_transfer_ && !cancelled_) {
            then(show_transfer_reply_, [this](tarq::fut<zarnjson::element> reply) {
                if (answer_text(reply) != "save") end_with_cancel(false);
                report_files_saved();
            });
            return;
        }
        report_files_saved();
    });
}

void transfer_impl::end_of_list_without_notification() {
    TARQ_LOG(ft_log, "%1%transfer done %2%", log_prefix_, key_);
    if (is_sender_ || destination_.empty() || get_text("status") == "finalize") {
        end_transfer();
        return;
    }
    set_text("status", "finalize");
    then(close_recv_file(), [this](tarq::fut<int>) {
        tarq::fut<int> done;
        if (cancelled_)
            done.set_value(0);
        else
            ask_transfer_done(done);
        then(done, [this](tarq::fut<int>) {
            if (!cancelled_) session_->show_message(received_notice);
            remove_leftovers();
            end_transfer();
        });
    });
}

void transfer_impl::report_files_saved() {
    tarq::fut<int> done;
    if (cancelled_)
        done.set_value(0);
    else
        ask_transfer_done(done);
    then(done, [this](tarq::fut<int>) { after_files_saved(); });
}

void transfer_impl::ask_transfer_done(tarq::fut<int> done) {
    const zarnjson::element fields =
        string_fields({{"transfer_id", std::to_string(number_)},
                       {"expecting", "map(action(open|cancel)&|destination(dest path))"}});
    then(ask("transfer_done", fields), [this, done](tarq::fut<zarnjson::element> reply) mutable {
        after_transfer_done(reply.status() == tarq::fut_done ? reply.get() : zarnjson::element(),
                            done);
    });
}

void transfer_impl::after_transfer_done(const zarnjson::element& answer, tarq::fut<int> done) {
    const std::string action = answer.get_string_at("action", "");
    open_result_ = action == "open";
    if (action == "cancel") {
        if (flags::improve_code.enabled())
            end_with_cancel(false);
        else
            cancelled_ = true;
    }
    const std::string chosen = answer.get_string_at("destination", "");
    if (!chosen.empty()) pending_destination_ = chosen;
    if (cancelled_) {
        done.set_value(0);
        return;
    }
    then(apply_pending_destination(), [this, done](tarq::fut<int> r) mutable {
        if (r.status() != tarq::fut_done || r.get() != 0) {
            done.set_value(0);
            return;
        }
        move_into_place(done);
    });
}

void transfer_impl::move_into_place(tarq::fut<int> done) {
    if (type_ != plain_transfer) {
        if (open_result_) tarq::xdg_open(destination_);
        done.set_value(0);
        return;
    }
    // Files went straight to the folder when the user chose it over a failed probe.
    if (receive_folders_.empty()) {
        done.set_value(0);
        return;
    }
    // The newest receive folder's parent is the final folder, reached through
    // the descriptor its receive folder was made in.
    const std::string final_folder = parent_of(receive_folders_.back().path);
    const ft::at_path final_place{receive_folders_.back().dir, ".", final_folder};
    ft_misc::mover mover;
    mover.session = session_;
    mover.transfer_number = std::to_string(number_);
    mover.replace_or_save = ft_misc::ask_replace_or_save;
    then(start_move_into_place(mover, receive_folders_, final_place),
         [this, done, final_folder](tarq::fut<move_outcome> r) mutable {
             const move_outcome out = r.status() == tarq::fut_done ? r.get() : move_outcome{};
             // Whatever was placed stays; the sender hears "saved" only for all of it.
             if (!out.all_placed) files_not_placed_ = true;
             for (const auto& moved : out.moved) {
                 set_text("progress.file", moved);
                 set_text("destination", final_folder);
             }
             if (out.cancelled) {
                 end_with_cancel(false);
                 if (!flags::quiet_cancel_after_dup.enabled() &&
                     flags::destination_and_status.enabled())
                     show_permissions_message();
             }
             if (!out.error.empty()) {
                 (void)ask("transfer_done_errors",
                           string_fields({{"text", "[]File(s) could not be transferred to the "
                                                   "remote download location.</br><_arg "
                                                   "_T=\"error\">%1</_arg>"},
                                          {"%1", out.error},
                                          {"expecting", "map(action(cancel))"},
                                          {"transfer_id", std::to_string(number_)}}));
             }
             if (!out.saved.empty()) {
                 std::string list;
                 for (const auto& path : out.saved)
                     list += path + "</br>";
                 (void)ask("transfer_done_saved",
                           string_fields({{"text", "Destination file already exists.</br></br>"
                                                   "Saving to new file name:<_arg "
                                                   "_T=\"changed\">%1</_arg>."},
                                          {"%1", list},
                                          {"expecting", ""},
                                          {"transfer_id", std::to_string(number_)}}));
             }
             if (open_result_ && !cancelled_) tarq::xdg_open(final_folder);
             done.set_value(0);
         });
}

void transfer_impl::after_files_saved() {
    if (flags::report_saved.enabled()) {
        // The own-cancel bit is false only when the sender's abort ended the transfer.
        // Files saved only when every file was moved into place.
        const bool saved = !cancelled_ && !files_not_placed_;
        flush_audit();
        const netbuf note = make_notification(
            id_, saved ? notification_files_saved : notification_cancelled,
            !(cancelled_ && cancelled_by_peer_), ft_impl::flags::fix_cancel_logging.enabled());
        if (!session_->send(note)) TARQ_LOG(ft_log, "%1%notification not sent", log_prefix_);
    }
    // Before the host's answer: once the session is gone none comes.
    remove_leftovers();
    zarnjson::element number;
    number.make_string() = std::to_string(number_);
    // The forward holds only the small future, and runs where the host
    // answers: a host that never answers keeps it, not this transfer, and a
    // late answer reaches no executor of a transfer that has gone.
    tarq::start_xtask(tarq::inline_executor(), ask("transfer_done_saved_", number),
                      [answered = saved_answered_](tarq::fut<zarnjson::element>) mutable {
                          answered.set_value({});
                      });
    then(saved_answered_, [this](tarq::fut<zarnjson::element>) { finish(); });
}

void transfer_impl::remove_leftovers() {
    // The last file's part file, when it is still there and no one holds it.
    if (!relative_path_.empty()) try {
            ft::file::remove_if_unlocked(part_place());
        } catch (const tarq::exception&) {
            // Held by another transfer, or already gone: it stays as it is.
        }
    remove_receive_folders();
}

void transfer_impl::remove_receive_folders() {
    // What was not moved into place (a cancel, a failed move) is in the
    // receive folders, which are this transfer's own: they go with it.
    for (auto it = receive_folders_.rbegin(); it != receive_folders_.rend(); ++it) {
        TARQ_LOG(ft_log, "%1%removing tmp dir: %2%", log_prefix_, it->path);
        if (!it->remove_tree())
            TARQ_LOG(ft_log, "%1%cannot remove %2%: %3%", log_prefix_, it->path,
                     std::strerror(errno));
    }
    receive_folders_.clear();
}

} // namespace ft_impl
