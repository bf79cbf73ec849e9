// The host dialogs of a transfer and the destination probe. Each dialog is
// a host request on the session's state node; its future completes on the
// host's thread and the transfer continues on its executor (then()).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/abi/plugin.h"
#include "foundation/base/random.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/files/file.h"
#include "ft_engine/files/move_ops.h"
#include "ft_engine/files/path_ops.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx ft_log("ft");
constexpr uint8_t wait_for_answer = 1;
constexpr int max_receive_folder_tries = 100;
constexpr mode_t receive_folder_mode = 0755;

zarnjson::element text_element(const std::string& text) {
    zarnjson::element e;
    e.make_string() = text;
    return e;
}

} // namespace

std::string answer_text(const tarq::fut<zarnjson::element>& reply) {
    if (reply.status() != tarq::fut_done) return {};
    const zarnjson::element& e = reply.get();
    std::string text;
    if (e.get_string(text)) return text;
    return e.get_string_at("action", "");
}

zarnjson::element string_fields(std::initializer_list<std::pair<const char*, std::string>> fields) {
    zarnjson::element e;
    auto& o = e.make_object();
    for (const auto& [name, value] : fields)
        o[name] = text_element(value);
    return e;
}

tarq::fut<zarnjson::element> transfer_impl::ask(const std::string& name,
                                                const zarnjson::element& fields) {
    return plugin::state::request(session_->plugin_node(), name, fields, wait_for_answer);
}

tarq::fut<zarnjson::element> transfer_impl::ask_destination_folder(const std::string& dialog,
                                                                   const std::string& folder) {
    const std::string id = std::to_string(number_);
    if (dialog == "change_destination_sync") {
        zarnjson::element fields =
            string_fields({{"text", "Select destination for file synchronization."},
                           {"type", "folder"},
                           {"transfer_id", id}});
        if (flags::sync_destination_field.enabled())
            fields.at_path("destination").make_string() = folder;
        return ask(dialog, fields);
    }
    if (dialog == "change_destination_access")
        return ask(dialog,
                   string_fields({{"text", "Could not set the download location. Click "
                                           "\"Browse\" to select a different download location."},
                                  {"type", "folder"},
                                  {"transfer_id", id}}));
    return ask("change_destination_folder",
               string_fields({{"text", "Please select destination folder."},
                              {"folder", folder},
                              {"type", "folder"},
                              {"transfer_id", id}}));
}

tarq::fut<zarnjson::element> transfer_impl::ask_retry_file_create(const std::string& error) {
    if (!flags::raising_file_open.enabled())
        return ask(
            "retry_file_create",
            string_fields({{"text", "Cannot create file <_arg _T=\"folder_name\">%1</_arg>."},
                           {"folder_name", target_path()},
                           {"error", error},
                           {"expecting", "retry|skip|cancel"},
                           {"transfer_id", std::to_string(number_)}}));
    plugin::tr_context tr(plugin::get_translator(), "file_transfer");
    zarnjson::element fields = string_fields({{"%1%", target_path()},
                                              {"title", tr.add("title", "[]File Transfer")},
                                              {"buttons", "retry|ignore|cancel"},
                                              {"error", error}});
    fields.at_path("text").make_string() =
        tr.add("text", "[]Cannot create file <_arg _T=\"filename\">%1%</_arg>.");
    plugin::set_dialog_titles(tr, "ignore", "Skip");
    plugin::set_dialog_titles(tr, "retry", "Retry");
    plugin::set_dialog_titles(tr, "cancel", "Cancel");
    return ask(remote_dialogs_ ? "message.remote" : "message.async", fields);
}

tarq::fut<zarnjson::element> transfer_impl::ask_file_conflict() {
    plugin::tr_context tr(plugin::get_translator(), "file_transfer");
    // The older form names its argument "%filename%"; older still, its sentence differs.
    const bool numbered = flags::raising_file_open.enabled();
    const char* text = numbered ? "[]The destination directory already has a file named \"<_arg "
                                  "_T=\"filename\">%1%</_arg>\"."
                       : flags::audit_level_notice.enabled()
                           ? "[]The destination directory already has a file named \"<_arg "
                             "_T=\"filename\">%filename%</_arg>\"."
                           : "[]The destination has already file named \"<_arg "
                             "_T=\"filename\">%filename%</_arg>\".";
    zarnjson::element fields = string_fields(
        {{"buttons", "yes|no|cancel"}, {numbered ? "%1%" : "%filename%", relative_path_}});
    fields.at_path("text").make_string() = tr.add("text", text);
    plugin::set_dialog_titles(tr, "yes", "Save");
    plugin::set_dialog_titles(tr, "no", "Replace");
    return ask(remote_dialogs_ ? "message.remote" : "message.async", fields);
}

int conflict_answer(const tarq::fut<zarnjson::element>& reply) {
    const std::string action = answer_text(reply);
    if (action == "yes") return 1;
    if (action == "no") return 2;
    if (action != "cancel" && reply.status() == tarq::fut_done)
        TARQ_LOG(tarq::log_ctx("ft_main"), "invalid response");
    return 0;
}

void transfer_impl::show_permissions_message() {
    plugin::tr_context tr(plugin::get_translator(), "file_transfer");
    zarnjson::element fields = string_fields(
        {{"text", tr.add("text", "[]You do not have permissions to access this directory.")},
         {"title", tr.add("title", "[]Permissions")}});
    (void)ask(remote_dialogs_ ? "message.remote" : "message.async", fields);
}

// ---- the destination probe ------------------------------------------------------------

bool transfer_impl::check_destination_writable(std::string& folder, ft::destination_dir& opened) {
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
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    ft::at_path receive_folder;
    if (type_ == plain_transfer) {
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
        if (!receive_folder.dir || !opened.open(receive_folder)) {
            if (receive_folder.dir) receive_folder.remove_folder();
            TARQ_LOG(ft_log, "null directory2");
            return false;
        }
        dir = receive_folder.path;
    } else if (!opened.open(folder)) {
        return false;
    }
    // Created exclusively: a file of the user's under the older fixed name fails the probe.
    const std::string probe_stem =
        flags::destination_and_status.enabled() ? ft_misc::random_name() : "tmp";
    const ft::at_path probe = ft::child_of(opened.folder(), dir, probe_stem + ".txt");
    tarq::unique_fd fd(::openat(probe.dir_fd(), probe.name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        TARQ_LOG(ft_log, "cannot create tmp file %1% %2%", probe.path, std::strerror(errno));
        if (receive_folder.dir) receive_folder.remove_folder();
        return false;
    }
    fd.reset();
    probe.unlink();
    if (receive_folder.dir) receive_folders_.push_back(receive_folder);
    folder = dir;
    return true;
}

} // namespace ft_impl

// ---- replace or save --------------------------------------------------------------------

namespace ft_misc {

namespace {
constexpr tarq::log_ctx misc_log("ft_misc");

} // namespace

bool ask_replace_or_save(mover& m, const ft::at_path& source, const ft::at_path& target,
                         std::string& new_name) {
    if (!target.exists()) {
        source.move_to(target);
        return true;
    }
    // Not moved: the folder move merges the two folders.
    if (source.is_real_folder() && target.is_real_folder()) return false;
    int32_t choice = m.remembered;
    if (choice == mover::ask) {
        zarnjson::element fields = ft_impl::string_fields(
            {{"text", "File \"<_arg _T=\"file_name\">%1</_arg>\" already exists.</br>Do you want "
                      "to Replace existing file or Save with new file name ?"},
             {"file_name", target.path},
             {"checkbox", "Do this for all conflicts"},
             {"expecting", "replace|save|cancel"},
             {"transfer_id", m.transfer_number}});
        auto reply = plugin::state::request(m.session->plugin_node(), "retry_file_move", fields, 1);
        try {
            reply.wait(-1, false);
        } catch (const tarq::exception&) {
            // A failed request counts as no answer: cancel.
        }
        const std::string action = ft_impl::answer_text(reply);
        choice = action == "cancel" || action.empty() ? mover::cancel
                 : action == "replace"                ? mover::replace
                                                      : mover::save;
        if (reply.status() == tarq::fut_done && reply.get().get_string_at("checkbox", "") == "true")
            m.remembered = choice;
    }
    if (choice == mover::cancel) return false;
    // The answer may have taken long: the folders are still the ones entered.
    if (choice == mover::replace) {
        try {
            ft::file::remove_if_unlocked(target);
        } catch (const tarq::exception& e) {
            TARQ_LOG(misc_log, "failed to delete file: %1%", e.what());
        }
        source.move_to(target);
        return true;
    }
    new_name = unique_name_in(target.sibling(source.name), 0);
    source.move_to(target.sibling(new_name));
    return true;
}

} // namespace ft_misc
