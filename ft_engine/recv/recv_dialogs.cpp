// The receiver's host dialogs and the destination probe. Each dialog is a
// host request on the session's state node; its future completes on the
// host's thread and the receiver continues on the executor (then()).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/abi/plugin.h"
#include "foundation/fs/file_system.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/recv/receiver.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
// Bounds the search for an unused receive folder name. With numbered stems the names run from
// 0.file_part to 99.file_part, so a destination that already holds all hundred of them fails the
// probe.
constexpr int max_receive_folder_tries = 100;
constexpr mode_t receive_folder_mode = 0755;

} // namespace

// The dialog name picks the request, and a name other than the two tested here falls through to
// the general folder question. The answer is passed on unread, so the caller has to interpret it.
tarq::fut<zarnjson::element> receiver::ask_destination_folder(const std::string& dialog,
                                                              const std::string& folder) {
    const std::string id = std::to_string(core_.number());
    if (dialog == "change_destination_sync") {
        zarnjson::element fields =
            string_fields({{"text", "Select destination for file synchronization."},
                           {"type", "folder"},
                           {"transfer_id", id}});
        if (flags::sync_destination_field.enabled())
            fields.at_path("destination").make_string() = folder;
        return core_.ask(dialog, fields);
    }
    // This request does not carry the folder, so a host that needs to name it cannot take it from
    // these fields.
    if (dialog == "change_destination_access")
        return core_.ask(
            dialog, string_fields({{"text", "Could not set the download location. Click "
                                            "\"Browse\" to select a different download location."},
                                   {"type", "folder"},
                                   {"transfer_id", id}}));
    return core_.ask("change_destination_folder",
                     string_fields({{"text", "Please select destination folder."},
                                    {"folder", folder},
                                    {"type", "folder"},
                                    {"transfer_id", id}}));
}

// The flag decides which words the answer may use: "skip" in the older request, "ignore" in the
// newer. open_target_file accepts both, and treats whatever is neither of these nor "retry" as a
// cancel.
tarq::fut<zarnjson::element> receiver::ask_retry_file_create(const std::string& error) {
    if (!flags::raising_file_open.enabled())
        return core_.ask(
            "retry_file_create",
            string_fields({{"text", "Cannot create file <_arg _T=\"folder_name\">%1</_arg>."},
                           {"folder_name", target_path()},
                           {"error", error},
                           {"expecting", "retry|skip|cancel"},
                           {"transfer_id", std::to_string(core_.number())}}));
    plugin::tr_context tr(plugin::get_translator(), "file_transfer");
    // The path travels beside the text under the key "%1%", the same mark the text contains, so
    // the key and the placeholder have to change together.
    zarnjson::element fields = string_fields({{"%1%", target_path()},
                                              {"title", tr.add("title", "[]File Transfer")},
                                              {"buttons", "retry|ignore|cancel"},
                                              {"error", error}});
    fields.at_path("text").make_string() =
        tr.add("text", "[]Cannot create file <_arg _T=\"filename\">%1%</_arg>.");
    // Only the title says Skip; the button's key stays "ignore", and that is the word
    // open_target_file compares.
    plugin::set_dialog_titles(tr, "ignore", "Skip");
    plugin::set_dialog_titles(tr, "retry", "Retry");
    plugin::set_dialog_titles(tr, "cancel", "Cancel");
    return core_.ask(core_.remote_dialogs() ? "message.remote" : "message.async", fields);
}

tarq::fut<zarnjson::element> receiver::ask_file_conflict() {
    plugin::tr_context tr(plugin::get_translator(), "file_transfer");
    // The older form names its argument "%filename%"; older still, its sentence differs.
    const bool numbered = flags::raising_file_open.enabled();
    // The placeholder in the sentence has to match the field key chosen below, and both follow the
    // same flag. The second flag only changes the wording and has no effect once the numbered form
    // is on.
    const char* text = numbered ? "[]The destination directory already has a file named \"<_arg "
                                  "_T=\"filename\">%1%</_arg>\"."
                       : flags::audit_level_notice.enabled()
                           ? "[]The destination directory already has a file named \"<_arg "
                             "_T=\"filename\">%filename%</_arg>\"."
                           : "[]The destination has already file named \"<_arg "
                             "_T=\"filename\">%filename%</_arg>\".";
    zarnjson::element fields = string_fields(
        {{"buttons", "yes|no|cancel"}, {numbered ? "%1%" : "%filename%", file_.relative}});
    fields.at_path("text").make_string() = tr.add("text", text);
    plugin::set_dialog_titles(tr, "yes", "Save");
    // Replace is the "no" button, so "no" must not be read as a refusal of the file.
    plugin::set_dialog_titles(tr, "no", "Replace");
    return core_.ask(core_.remote_dialogs() ? "message.remote" : "message.async", fields);
}

// The reply is dropped, so nothing in the transfer waits for the user to close this message.
void receiver::show_permissions_message() {
    plugin::tr_context tr(plugin::get_translator(), "file_transfer");
    zarnjson::element fields = string_fields(
        {{"text", tr.add("text", "[]You do not have permissions to access this directory.")},
         {"title", tr.add("title", "[]Permissions")}});
    (void)core_.ask(core_.remote_dialogs() ? "message.remote" : "message.async", fields);
}

// ---- the destination probe ------------------------------------------------------------

bool receiver::check_destination_writable(std::string& folder, ft::destination_dir& opened) {
    // The caller's folder is rewritten only at the very end, so a failure leaves it as it was. The
    // opened argument may already hold a folder when the probe file fails, so it counts only after
    // a true result.
    if (folder.empty()) {
        TARQ_LOG(ft_log, "null directory1");
        return false;
    }
    // The folder is opened once; the receive folder and the probe are made
    // through its descriptor.
    ft::dir_ref base = ft::open_folder(folder);
    if (!base) {
        TARQ_LOG(ft_log, "cannot open %1% %2%", folder, std::strerror(errno));
        return false;
    }
    std::string dir = folder;
    // Drops one trailing slash before names are joined on: "/home/u/in/" becomes "/home/u/in",
    // while the root "/" is kept.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Its dir doubles as the mark that a receive folder was made here. It stays unset for the
    // other transfer types, which turns the removals and the registration below into no-ops.
    ft::at_path receive_folder;
    if (core_.type() == plain_transfer) {
        // Every failure leads to another try, not just a taken name, so a folder without write
        // permission logs all hundred attempts. With numbered stems, if 0 and 1 are taken, the
        // third try makes 2.file_part.
        for (int i = 0; i < max_receive_folder_tries && !receive_folder.dir; ++i) {
            // The older form numbers the attempts; either way only a fresh folder is taken.
            const std::string stem = flags::destination_and_status.enabled()
                                         ? ft_misc::random_name()
                                         : std::to_string(i);
            const ft::at_path candidate = ft::child_of(base, dir, stem + ".file_part");
            if (candidate.make_folder(receive_folder_mode))
                receive_folder = candidate;
            else
                TARQ_LOG(ft_log, "failed to create temp folder: %1%", std::strerror(errno));
        }
        // Covers two cases: no folder could be made, or one was made but not opened. Only the
        // second leaves something to remove.
        if (!receive_folder.dir || !opened.open(receive_folder)) {
            if (receive_folder.dir) receive_folder.remove_folder();
            TARQ_LOG(ft_log, "null directory2");
            return false;
        }
        // From here on the probe goes into the receive folder, not the user's folder.
        dir = receive_folder.path;
    } else if (!opened.open(folder)) {
        return false;
    }
    // Created exclusively: a file of the user's under the older fixed name fails the probe.
    const std::string probe_stem =
        flags::destination_and_status.enabled() ? ft_misc::random_name() : "tmp";
    const ft::at_path probe = ft::child_of(opened.folder(), dir, probe_stem + ".txt");
    // Because an existing name or link makes the open fail, the unlink below can only hit the file
    // made here.
    tarq::unique_fd fd(::openat(probe.dir_fd(), probe.name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        TARQ_LOG(ft_log, "cannot create tmp file %1% %2%", probe.path, std::strerror(errno));
        if (receive_folder.dir) receive_folder.remove_folder();
        return false;
    }
    // Nothing is written to the probe, so it shows that files can be created, not that there is
    // room for them.
    fd.reset();
    probe.unlink();
    // Registered only after the probe passed; the failing exits above remove the folder
    // themselves.
    if (receive_folder.dir) receive_folders_.push_back(receive_folder);
    folder = dir;
    return true;
}

} // namespace ft_impl
