/*
 * Carries out the commands that change or send files and reports the outcome as a status number in
 * a JSON element. file_command first answers for an inactive session or a denied permission, then
 * either hands the listed paths to send_files together or steps through them with walk. A refused
 * or ambiguous path ends the walk, whereas an existing target or a missing entry only sets the
 * status and the walk goes on. Nothing is rolled back: entries handled before a stop stay changed.
 */
#include "ft_session/file_manager/file_command.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <vector>

#include "foundation/abi/plugin.h"
#include "foundation/fs/file_access.h"
#include "foundation/fs/file_system.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "ft_engine/files/path_ops.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/file_manager/fm_paths.h"
#include "ft_session/file_manager/fm_status.h"
#include "ft_session/session/socket_flags.h"

namespace {

using ft_file::path_verdict;
using namespace ft_file::status_codes;
using zarnjson::element;

constexpr tarq::log_ctx command_log("file_command");

// A verdict that ends the walk, as its status; 0 for ok and skip.
int64_t stopping_status(path_verdict v) {
    switch (v) {
    case path_verdict::refused:
        return status_bad_path;
    case path_verdict::ambiguous:
        return status_failed;
    // Skip shares 0 with ok, so walk::step has to test for it separately.
    default:
        return 0;
    }
}

// The target is never replaced, also when it appears after the check.
int64_t rename_entry(const std::string& source, const std::string& destination) {
    tarq::report_file_access(source, tarq::file_access::write);
    tarq::report_file_access(destination, tarq::file_access::write);
    // The kernel checks and renames in one step, so a target created after entry_exists has
    // returned gives EEXIST and the same status_exists as that check. A move across file systems
    // fails with EXDEV and becomes status_failed, as there is no fallback to copying.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return status_ok;
    return errno == EEXIST ? status_exists : status_failed;
}

void tell_not_permitted(ft_common::v4_ifc& service, bool from_peer) {
    plugin::tr_context context(service.translator(), "file_transfer");
    context.add("text", "[]You do not have permission to transfer files in this direction.");
    context.add("title", "[]Permissions");
    // Nobody waits for the answer.
    (void)service.post_message(context.args(), from_peer,
                               ft::flags::close_session_messages.enabled());
}

// The state of one command over its paths. It holds references to the caller's service and
// command, so it must not outlive them. A later success does not reset status: when rm finds the
// first of two entries missing and deletes the second, the result is still status_not_found.
struct walk {
    ft_common::v4_ifc& service;
    const std::string& command;
    std::vector<std::string> files;
    std::set<std::string> roots = tarq::fs_roots();
    int64_t status = status_ok;

    // False when the walk stops.
    bool step(std::size_t& i);
    bool move(std::string& source, std::size_t& i);
};

// Takes the entry after the source as the destination and advances the caller's index past it.
// With three paths a, b, c, a is moved to b, then c has no partner and the walk stops with
// status_bad_path.
bool walk::move(std::string& source, std::size_t& i) {
    if (++i >= files.size()) {
        status = status_bad_path;
        return false;
    }
    std::string destination = files[i];
    // With this flag on, mv can only rename within a folder: /a/x to /a/y passes, /a/x to /b/x
    // stops the walk.
    if (ft::flags::checked_file_names.enabled()) {
        std::string clean = destination;
        if (!ft_misc::is_clean_absolute_path(clean) ||
            ft_misc::dir_name(clean) != ft_misc::dir_name(source)) {
            TARQ_LOG(command_log, "mv: forbidden filepath: %1%", destination);
            status = status_bad_path;
            return false;
        }
    }
    if (const int64_t stop =
            stopping_status(ft_file::check_command_path(service, destination, roots))) {
        status = stop;
        return false;
    }
    TARQ_LOG(command_log, "mv %1%=>%2%", source, destination);
    // Without this return, moving an entry onto itself would find it present and report
    // status_exists.
    if (destination == source) return true;
    if (ft_file::entry_exists(destination))
        status = status_exists;
    else if (const int64_t moved = rename_entry(source, destination); moved != status_ok)
        status = moved;
    return true;
}

bool walk::step(std::size_t& i) {
    std::string path = files[i];
    const path_verdict verdict = ft_file::check_command_path(service, path, roots);
    if (const int64_t stop = stopping_status(verdict)) {
        status = stop;
        return false;
    }
    if (verdict == path_verdict::skip) return true;
    if (command == "mv") return move(path, i);
    if (command == "mkdir") {
        if (ft_file::entry_exists(path))
            status = status_exists;
        else
            tarq::create_directory(path);
    } else if (command == "rm") {
        if (!ft_file::entry_exists(path))
            status = status_not_found;
        else
            tarq::delete_recursive(path);
    } else {
        status = status_unknown_command;
    }
    return true;
}

// The list must be an array, since array_items is dereferenced unchecked; file_command tests this
// beforehand. Items that are not strings are dropped, so ["a", 5, "b"] gives a and b.
std::vector<std::string> string_items(const element& list) {
    std::vector<std::string> items;
    for (const auto& item : *list.array_items()) {
        std::string text;
        if (item.kind() == zarnjson::kind_string && item.get_string(text))
            items.push_back(std::move(text));
    }
    return items;
}

int64_t send_files(ft_common::v4_ifc& service, const element& argument,
                   std::vector<std::string>& files, bool from_peer, element& result) {
    if (!service.is_permitted("send")) {
        TARQ_LOG(command_log, "send disabled");
        return status_forbidden;
    }
    const std::string destination = argument.get_string_at("destination", "");
    if (destination.empty()) return status_forbidden;
    const auto roots = tarq::fs_roots();
    // Every path is checked before the transfer starts, so one refused path keeps the whole set
    // from being sent.
    for (auto& path : files)
        if (const int64_t stop = stopping_status(ft_file::check_command_path(service, path, roots)))
            return stop;
    const std::string id = service.start_transfer(files, destination, from_peer,
                                                  argument.get_string_at("event_group_id", ""),
                                                  argument.get_string_at("remote_rpc_blob", ""));
    if (id.empty()) return status_forbidden;
    result.at_path("transfer").make_string() = id;
    return status_ok;
}

} // namespace

element file_command(ft_common::v4_ifc& service, const std::string& command,
                     const element& argument, bool permitted, bool from_peer) {
    element result;
    // This reference serves the early answers; after the walk or the send, status is looked up
    // again in result.
    auto& status = result.at_path("status").make_number();
    // Tested before the permission, so a denied send_dest in an inactive session gets
    // status_inactive and shows no message.
    if (service.win_session_inactive()) {
        status = status_inactive;
        return result;
    }
    status = status_ok;
    if (!permitted) {
        status = status_forbidden;
        if (command == "send_dest") tell_not_permitted(service, from_peer);
        return result;
    }
    try {
        const element* files = argument.find("files");
        // A missing list is refused, but an empty array passes: mkdir with no paths ends as
        // status_ok.
        if (!files || !files->array_items()) {
            status = status_forbidden;
            return result;
        }
        walk w{service, command, string_items(*files)};
        if (command == "send_dest") {
            const int64_t sent = send_files(service, argument, w.files, from_peer, result);
            result.at_path("status").make_number() = sent;
            return result;
        }
        // The index is passed by reference because mv uses up two entries in one step.
        for (std::size_t i = 0; i < w.files.size(); ++i)
            if (!w.step(i)) break;
        result.at_path("status").make_number() = w.status;
    } catch (const tarq::exception& e) {
        TARQ_LOG(command_log, "%1%", e.what());
        // This replaces whatever status the walk had gathered. Exceptions of other types pass
        // through to the caller.
        result.at_path("status").make_number() = status_failed;
    }
    return result;
}
