// A sending transfer's creation: its item list from the request's paths, the
// start notice, its registration, and its first task.
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/send/item_list.h"
#include "ft_engine/send/sender.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx start_log("file_transfer");
// Tested before a name is appended, so the joined text can end longer than this.
constexpr std::size_t max_names_text = 32767;

} // namespace

// Returns the new transfer's number as text, or an empty string when no path could be added or the
// set-up threw. The item list is built on the calling thread; only send_start runs on the
// transfer's executor.
std::string start_transfer(const tarq::refc_obj<engine_host>& session, const send_request& request,
                           const std::string& destination, bool remote_dialogs,
                           const std::string& event_group, const std::string& request_key) {
    // Another request type leaves this empty, and the notice is still requested with the empty
    // text.
    std::string message;
    if (request.type == synchronisation)
        message = "[output=html]starting File Synchronization:<_arg _T=\"file_list\">%1</_arg>";
    else if (request.type == plain_transfer || request.type == remote_file_manager)
        message = "[output=html]starting File Transfer:<_arg _T=\"file_list\">%1</_arg>";
    auto transfer = tarq::make_refc<transfer_impl>(session, transfer_impl::next_number(),
                                                   transfer_side::sending);
    transfer->setup_type(request.type);
    sender& out = *transfer->sending();
    std::size_t counted = 0;
    std::string names;
    for (const auto& path : request.files) {
        // A path that throws is logged and skipped, so the others still go; it is not counted.
        try {
            const std::string absolute = tarq::expand_filename(path);
            out.add_path(absolute);
            transfer->set_text("progress.file", absolute);
            ++counted;
            // At exactly 32767 characters one more name still goes in. Later paths are sent and
            // counted but no longer named.
            if (names.size() <= max_names_text)
                names += (names.empty() ? " " : ", ") + file_name_of(absolute);
        } catch (const tarq::exception& e) {
            TARQ_LOG(start_log, "failed to add files: %1%", e.what());
        }
    }
    TARQ_LOG(start_log, "have %1% items, %2% commands, estimated size: %3%", counted,
             out.item_count(), transfer->progress().total);
    if (counted == 0) return "";
    try {
        session->show_notice({{"text", message}, {"%1", names}, {"translate", "true"}});
        TARQ_LOG(start_log, "file list %1%", names);
        transfer->setup(request.type, event_group, destination, "");
        transfer->set_remote_dialogs(remote_dialogs);
        // Registered before send_start is posted, so that the peer's answer finds the transfer
        // under its key.
        session->register_transfer(transfer);
        transfer->start_stall_watch();
        // The raw pointer is enough because post() holds a reference until the task has run. The
        // strings are copied: the task may run after this function's arguments are gone.
        transfer->post([t = transfer.raw(), destination, request_key] {
            t->sending()->send_start(destination, request_key);
        });
    } catch (const tarq::exception& e) {
        TARQ_LOG(start_log, "failed to initialize file transfer for file list %1%", names);
        return "";
    }
    return std::to_string(transfer->number());
}

} // namespace ft_impl
