// The start of a receiving transfer: the destination folder is settled and
// probed before the start is acknowledged.
#include <algorithm>
#include <cstdint>

#include "foundation/abi/plugin.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/packets/reason_codes.h"
#include "ft_engine/packets/transfer_packets.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr const char* no_privileges = "Unable to save files because your user does not have "
                                      "sufficient privileges to save to the target directory.";
constexpr uint64_t free_space_margin = 1048576;

} // namespace

void transfer_impl::abort_with_text(int64_t reason, const std::string& text) {
    if (ft_impl::flags::expand_stop_reason.enabled() && is_abort(reason) && !text.empty())
        ack_abort_text(reason, text);
    else
        ack_abort(reason);
}

bool transfer_impl::enough_space(const std::string& folder, uint64_t bytes, int folder_fd) {
    // An announced size near 2^64 must not wrap round to a small need.
    const uint64_t needed =
        bytes > UINT64_MAX - free_space_margin ? UINT64_MAX : bytes + free_space_margin;
    if (check_free_space(folder, needed, folder_fd)) return true;
    TARQ_LOG(ft_log, "%1%not enough free space in %2%", log_prefix_, folder);
    abort_with_text(reason_cannot_write_file, "There is not enough free space to save the files.");
    return false;
}

void transfer_impl::recv_start(std::string destination, std::string) {
    TARQ_LOG(ft_log, "%1%starting packet thread for %2%", log_prefix_, key_);
    set_number("progress.size", static_cast<int64_t>(progress_.total));
    tarq::fut<int> settled;
    if (type_ == synchronisation) {
        // The user picks the folder the tree is synchronised into.
        then(ask_destination_folder("change_destination_sync", session_->destination_folder()),
             [this, settled](tarq::fut<zarnjson::element> reply) mutable {
                 const std::string chosen = answer_text(reply);
                 if (chosen.empty()) {
                     ack_abort(reason_user_aborted);
                     settled.set_value(1);
                     return;
                 }
                 then(update_destination(chosen), [settled](tarq::fut<int> r) mutable {
                     settled.set_value(r.status() == tarq::fut_done ? r.get() : 1);
                 });
             });
    } else if (type_ == remote_file_manager) {
        if (destination.empty()) {
            ack_abort(reason_user_aborted);
            return;
        }
        ft::destination_dir opened;
        if (!check_destination_writable(destination, opened)) {
            abort_with_text(reason_cannot_create_file, no_privileges);
            return;
        }
        set_destination(destination, std::move(opened));
        settled.set_value(0);
    } else {
        if (flags::show_transfer.enabled()) {
            zarnjson::element args;
            args.make_object()["t_id"].make_number() = number_;
            show_transfer_reply_ = ask("show_transfer", args);
            have_show_transfer_ = true;
        }
        settled = update_destination(session_->destination_folder());
    }
    then(settled, [this](tarq::fut<int> r) {
        if (r.status() != tarq::fut_done || r.get() != 0) return;
        // A synchronisation writes only what its records do not skip: its
        // files are checked one by one as their headers arrive.
        if (type_ != synchronisation &&
            !enough_space(destination_,
                          progress_.total - std::min(progress_.done, progress_.total)))
            return;
        ack_abort(reason_ok);
        release_packets();
    });
}

void transfer_impl::set_destination(const std::string& folder, ft::destination_dir opened) {
    // A folder the probe refused is still opened, when it can be: the user chose it.
    if (!opened.is_open()) opened.open(folder);
    dest_dir_ = std::move(opened);
    set_text("destination", folder);
    destination_ = folder;
    destinations_used_.push_back(folder);
}

tarq::fut<int> transfer_impl::update_destination(std::string folder) {
    TARQ_LOG(ft_log, "%1%updating destination folder \"%2%\"", log_prefix_, folder);
    tarq::fut<int> result;
    if (!folder.empty()) {
        try_destination(folder, result);
        return result;
    }
    then(ask_destination_folder("change_destination_folder", folder),
         [this, result](tarq::fut<zarnjson::element> reply) mutable {
             const std::string chosen = answer_text(reply);
             if (chosen.empty()) {
                 ack_abort(reason_user_aborted);
                 result.set_value(1);
                 return;
             }
             TARQ_LOG(ft_log, "%1%using \"%2%\"", log_prefix_, chosen);
             try_destination(chosen, result);
         });
    return result;
}

void transfer_impl::try_destination(std::string folder, tarq::fut<int> result) {
    std::string probed = folder;
    ft::destination_dir opened;
    if (check_destination_writable(probed, opened)) {
        set_destination(probed, std::move(opened));
        TARQ_LOG(ft_log, "%1%set to %2%", log_prefix_, probed);
        result.set_value(0);
        return;
    }
    then(ask_destination_folder("change_destination_access", folder),
         [this, folder, result](tarq::fut<zarnjson::element> reply) mutable {
             const std::string action = answer_text(reply);
             if (action == "continue") {
                 set_destination(folder, ft::destination_dir());
                 result.set_value(0);
                 return;
             }
             if (action == "retry") {
                 then(ask_destination_folder("change_destination_folder", folder),
                      [this, result](tarq::fut<zarnjson::element> again) mutable {
                          const std::string chosen = answer_text(again);
                          if (chosen.empty()) {
                              ack_abort(reason_user_aborted);
                              result.set_value(1);
                              return;
                          }
                          try_destination(chosen, result);
                      });
                 return;
             }
             if (action == "cancel" && flags::full_disk_fix.enabled())
                 destinations_used_.push_back(folder);
             if (action.empty())
                 abort_with_text(reason_cannot_create_file, no_privileges);
             else
                 ack_abort(reason_user_aborted);
             result.set_value(1);
         });
}

} // namespace ft_impl
