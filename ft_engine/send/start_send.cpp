// The start of an outgoing transfer: the selection dialog on a thread of its
// own, the item list, the transfer's creation and registration.
#include <sys/stat.h>

#include <atomic>
#include <map>

#include "foundation/abi/plugin.h"
#include "foundation/base/exception.h"
#include "foundation/fs/file_system.h"
#include "foundation/fs/glob_iterator.h"
#include "foundation/fs/path.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/task/thread.h"
#include "ft_engine/engine_entry.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/engine_host.h"
#include "ft_engine/send/item_list.h"
#include "ft_engine/send/sender.h"
#include "ft_engine/status/dialogs.h"
#include "ft_engine/transfer/transfer_core.h"

namespace ft_impl {

namespace {

constexpr tarq::log_ctx start_log("file_transfer");
constexpr tarq::log_ctx ft_log("ft");
constexpr uint64_t folder_item_size = 100;

// The engine's only own thread: the selection dialog may take the user
// minutes, and the list of a large folder takes a while to build.
std::atomic<int> start_threads{0};

// Keeps its own copies of the session reference and the request, so start_send can return at once
// while the dialog, the listing and the start go on here. A tarq::exception ends in the log,
// because nobody waits for a result.
class start_ft_thread final : public tarq::thread {
  public:
    start_ft_thread(const tarq::refc_obj<engine_host>& session, send_request request)
        : tarq::thread(true, "", 0), session_(session), request_(std::move(request)) {
        // Counted from construction rather than from run(), so a thread created but not yet
        // scheduled already shows in running_start_threads().
        start_threads.fetch_add(1);
    }
    ~start_ft_thread() override { start_threads.fetch_sub(1); }

  private:
    void run() override {
        try {
            if (request_.ask && !ask_for_files()) return;
            // Tested after the dialog, since a confirmed dialog can still come back without a
            // file.
            if (request_.files.empty()) {
                TARQ_LOG(ft_log, "no files specified - no file transfer");
                return;
            }
            start_transfer(session_, request_, "", false, "", "");
        } catch (const tarq::exception& e) {
            TARQ_LOG(ft_log, "send start failed: %1%", e.what());
        }
    }

    bool ask_for_files() {
        if (session_->has_ended()) return false;
        plugin::tr_context tr(plugin::get_translator(), "file_transfer");
        const zarnjson::element fields =
            string_fields({{"type", "file_multi"},
                           {"title", tr.add("title", "[]Select files to transfer")},
                           {"checkbox_text", tr.add("checkbox_text", "[]Try to synchronize")}});
        auto reply =
            plugin::state::request(session_->plugin_node(), "select_file_multi", fields, 1);
        try {
            reply.wait(-1, false);
        } catch (const tarq::exception&) {
            return false;
        }
        const zarnjson::element& answer = reply.get();
        const auto* members = answer.object_members();
        if (!members) return false;
        // Members whose name starts with an underscore carry paths; values that are not strings
        // are skipped. So {"checkbox": "true", "_0": "/a/b"} turns the request into a
        // synchronisation and appends "/a/b" to its files.
        for (const auto& [name, value] : *members) {
            std::string text;
            if (!value.get_string(text)) continue;
            if (name == "checkbox" && text == "true") request_.type = synchronisation;
            if (!name.empty() && name[0] == '_') request_.files.push_back(text);
        }
        return true;
    }

    tarq::refc_obj<engine_host> session_;
    send_request request_;
};

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result is never empty.
std::string dir_name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// A path that ends in a slash gives an empty name.
std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// With the flag on, "/a/x[1]" becomes "/a/x\[1\]" and matches just that name. With it off the path
// goes to glob as it stands, and its wildcards take effect.
std::string escape_glob(const std::string& path) {
    if (!flags::escape_glob.enabled()) return path;
    std::string out;
    for (char c : path) {
        if (c == '\\' || c == '[' || c == ']' || c == '?' || c == '*') out += '\\';
        out += c;
    }
    return out;
}

std::string make_item(uint64_t size, int32_t kind, const std::string& path) {
    std::string item;
    string_packet::push_ulong(item, size);
    string_packet::push_int32(item, kind);
    string_packet::push_string(item, path);
    return item;
}

// Pops run in the reverse order of make_item's pushes, path first and size last, so a field added
// to one must go in the mirrored place in the other. The item comes by value because popping
// consumes the string.
void read_item(std::string item, uint64_t& size, int32_t& kind, std::string& path) {
    string_packet::pop_string(item, path);
    int64_t k = 0;
    string_packet::pop_int64(item, k);
    kind = static_cast<int32_t>(k);
    string_packet::pop_ulong(item, size);
}

void sender::add_path(const std::string& path) {
    try {
        tarq::glob_iterator it(escape_glob(path));
        auto match = it.next_stat();
        // Only the first match is used, and a path that matches nothing adds no item, not even its
        // base folder.
        if (!match) return;
        const std::string folder = dir_name_of(match->path);
        // A base folder item applies to the items after it, so it is repeated only when the folder
        // changes: /a/x, /a/y, /b/z list as base /a, x, y, base /b, z.
        if (folder != last_listed_folder_) {
            items_.push_back(make_item(0, item_base_folder, folder));
            last_listed_folder_ = folder;
        }
        // Depth first, folders followed by their content.
        std::vector<tarq::glob_iterator::match> pending{*match};
        // An explicit stack instead of recursion, so a deep tree does not use up the thread's
        // stack.
        while (!pending.empty()) {
            const auto entry = std::move(pending.back());
            pending.pop_back();
            if (core_.type() == synchronisation && file_name_of(entry.path) == ".file.sync.dat")
                continue;
            // A link is sent as what it points to, except a folder: the
            // walk would follow it out of the tree or round in a loop.
            struct stat info = entry.info;
            // For a link, stat replaces the mode and size with those of its destination; a
            // dangling link fails here and is skipped. entry.info keeps the link's own mode, which
            // the folder test below relies on.
            if (S_ISLNK(info.st_mode) && ::stat(entry.path.c_str(), &info) != 0) continue;
            const bool is_folder = S_ISDIR(info.st_mode);
            if (is_folder && S_ISLNK(entry.info.st_mode)) continue;
            // Pipes, sockets and devices are left out: reading them might block or never end.
            if (!is_folder && !S_ISREG(info.st_mode)) continue;
            // A folder adds a flat 100 to the total, so a folder with files of 50 and 70 bytes
            // counts as 220. Whatever reports progress for a folder has to use the same amount.
            const uint64_t size =
                is_folder ? folder_item_size : static_cast<uint64_t>(info.st_size);
            items_.push_back(make_item(size, is_folder ? item_folder : item_file, entry.path));
            core_.progress().total += size;
            if (!is_folder) continue;
            // glob's "*" leaves out dot files; ".*" lists them (not "." and "..").
            std::vector<tarq::glob_iterator::match> content;
            for (const char* pattern : {"/*", "/.*"}) {
                // Only the folder's path is escaped; the appended pattern has to stay a wildcard.
                tarq::glob_iterator inner(escape_glob(entry.path) + pattern);
                while (auto m = inner.next_stat())
                    content.push_back(std::move(*m));
            }
            // Pushed backwards because the stack pops its last entry first: for content a, b the
            // pushes are b, a, so a and everything below it are listed before b.
            for (auto c = content.rbegin(); c != content.rend(); ++c)
                pending.push_back(std::move(*c));
        }
    } catch (const tarq::exception& e) {
        // An error ends this path's walk, but the items and the total gathered so far stay.
        TARQ_LOG(ft_log, "failed to list files: %1%", e.what());
    }
}

int running_start_threads() {
    return start_threads.load();
}

void start_send(const tarq::refc_obj<engine_host>& session, const send_request& request) {
    if (session->capabilities().send_disabled) {
        TARQ_LOG(start_log, "send disabled");
        plugin::tr_context tr(plugin::get_translator(), "file_transfer");
        const zarnjson::element fields =
            string_fields({{"text", tr.add("text", "[]File transfer is disabled.")},
                           {"title", tr.add("title", "[]File transfer")}});
        (void)plugin::state::request(session->root_node(), "message.async", fields, 0);
        return;
    }
    // An empty list is fine when the user is to be asked, as the dialog fills it.
    if (!request.ask && request.files.empty()) {
        TARQ_LOG(start_log, "empty list");
        return;
    }
    (new start_ft_thread(session, request))->detach();
}

} // namespace ft_impl
