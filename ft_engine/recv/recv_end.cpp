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
#include "ft_engine/recv/receiver.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");

} // namespace

void receiver::end_of_list() {
    // A cancelled receiver without destination still tells the sender how it ended.
    const bool no_destination =
        destination_.empty() && !(flags::full_disk_fix.enabled() && core_.cancelled());
    if (no_destination) {
        core_.finish();
        return;
    }
    core_.set_text("status", "finalize");
    core_.then(close_file(), [this](tarq::fut<recv_step>) {
        // Before the user is asked anything: the last file is placed.
        sync_records_.write();
        if (core_.type() == plain_transfer && have_show_transfer_ && !core_.cancelled()) {
            core_.then(show_transfer_reply_, [this](tarq::fut<zarnjson::element> reply) {
                if (answer_text(reply) != "save") core_.end_with_cancel(false);
                report_files_saved();
            });
            return;
        }
        report_files_saved();
    });
}

void receiver::end_of_list_without_notification() {
    if (destination_.empty() || core_.get_text("status") == "finalize") {
        core_.end_transfer();
        return;
    }
    core_.set_text("status", "finalize");
    core_.then(close_file(), [this](tarq::fut<recv_step>) {
        sync_records_.write();
        tarq::fut<recv_step> done;
        if (core_.cancelled())
            done.set_value(recv_step::go_on);
        else
            ask_transfer_done(done);
        core_.then(done, [this](tarq::fut<recv_step>) {
            if (!core_.cancelled()) core_.session().show_message(received_notice);
            remove_leftovers();
            core_.end_transfer();
        });
    });
}

void receiver::session_ended() {
    saved_answered_.set_value({});
}

void receiver::report_files_saved() {
    tarq::fut<recv_step> done;
    if (core_.cancelled())
        done.set_value(recv_step::go_on);
    else
        ask_transfer_done(done);
    core_.then(done, [this](tarq::fut<recv_step>) { after_files_saved(); });
}

void receiver::ask_transfer_done(tarq::fut<recv_step> done) {
    const zarnjson::element fields =
        string_fields({{"transfer_id", std::to_string(core_.number())},
                       {"expecting", "map(action(open|cancel)&|destination(dest path))"}});
    core_.then(core_.ask("transfer_done", fields),
               [this, done](tarq::fut<zarnjson::element> reply) mutable {
                   after_transfer_done(
                       reply.status() == tarq::fut_done ? reply.get() : zarnjson::element(), done);
               });
}

void receiver::after_transfer_done(const zarnjson::element& answer, tarq::fut<recv_step> done) {
    const std::string action = answer.get_string_at("action", "");
    open_result_ = action == "open";
    if (action == "cancel") {
        if (flags::improve_code.enabled())
            core_.end_with_cancel(false);
        else
            core_.mark_cancelled();
    }
    const std::string chosen = answer.get_string_at("destination", "");
    if (!chosen.empty()) pending_destination_ = chosen;
    if (core_.cancelled()) {
        done.set_value(recv_step::go_on);
        return;
    }
    core_.then(apply_pending_destination(), [this, done](tarq::fut<recv_step> r) mutable {
        if (step_of(r) != recv_step::go_on) {
            done.set_value(recv_step::go_on);
            return;
        }
        place_receive_folders(done);
    });
}

void receiver::after_files_saved() {
    if (flags::report_saved.enabled()) {
        // The own-cancel bit is false only when the sender's abort ended the transfer.
        // Files saved only when every file was moved into place.
        const bool saved = !core_.cancelled() && !files_not_placed_;
        core_.flush_audit();
        const netbuf note =
            make_notification(core_.id(), saved ? notification_files_saved : notification_cancelled,
                              !(core_.cancelled() && core_.cancelled_by_peer()),
                              ft_impl::flags::fix_cancel_logging.enabled());
        if (!core_.session().send(note))
            TARQ_LOG(ft_log, "%1%notification not sent", core_.log_prefix());
    }
    // Before the host's answer: once the session is gone none comes.
    remove_leftovers();
    zarnjson::element number;
    number.make_string() = std::to_string(core_.number());
    // The forward holds only the small future, and runs where the host
    // answers: a host that never answers keeps it, not this transfer, and a
    // late answer reaches no executor of a transfer that has gone.
    tarq::start_xtask(tarq::inline_executor(), core_.ask("transfer_done_saved_", number),
                      [answered = saved_answered_](tarq::fut<zarnjson::element>) mutable {
                          answered.set_value({});
                      });
    core_.then(saved_answered_, [this](tarq::fut<zarnjson::element>) { core_.finish(); });
}

} // namespace ft_impl
