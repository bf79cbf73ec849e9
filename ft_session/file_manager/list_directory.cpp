/*
 * Answers one "list" request: list_directory checks session state and permission, normalises the
 * requested path, reads the folder into a temporary file_node tree and turns that tree into the
 * JSON reply. list_children builds the tree with examine supplying each entry's attributes;
 * list_to_json then sorts and pages the children and has file_2_js write them. No tree is kept
 * between requests, so asking for a further page reads and sorts the folder again.
 */
#include "ft_session/file_manager/list_directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "foundation/fs/dir_iterator.h"
#include "foundation/fs/file_access.h"
#include "foundation/fs/file_system.h"
#include "foundation/log/log.h"
#include "foundation/text/strings.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/files/path_ops.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/file_manager/fm_status.h"

namespace ft_file {

namespace {

using zarnjson::element;

constexpr tarq::log_ctx list_log("ft_recv");

int64_t number_at(const element& argument, const char* name, int64_t fallback) {
    const element* e = argument.find(name);
    int64_t value = fallback;
    if (e && e->kind() == zarnjson::kind_number) e->get_number(value);
    return value;
}

// A string that is present but empty is returned as it is; the fallback covers a missing member or
// one of another kind.
std::string text_at(const element& argument, const char* name, const std::string& fallback) {
    const element* e = argument.find(name);
    std::string value;
    return e && e->kind() == zarnjson::kind_string && e->get_string(value) ? value : fallback;
}

// Folders rank before files ascending and after them descending; then the key.
template <class Key, bool Ascending> bool by(const file_node* a, const file_node* b) {
    // Descending order turns the folder group round too: a folder beside files of sizes 10 and 20
    // gives folder, 10, 20 ascending and 20, 10, folder descending. Equal keys compare false both
    // ways, as std::sort requires.
    const bool a_folder = a->kind == file_node::folder, b_folder = b->kind == file_node::folder;
    if (a_folder != b_folder) return Ascending ? a_folder : b_folder;
    return Ascending ? Key::of(*a) < Key::of(*b) : Key::of(*b) < Key::of(*a);
}

struct by_name {
    static std::string of(const file_node& n) { return tarq::to_lower(n.name); }
};
struct by_size {
    static int64_t of(const file_node& n) { return n.size; }
};
struct by_mtime {
    static int64_t of(const file_node& n) { return n.mtime; }
};

// A backslash separates here as well, so "/tmp/a\b" gives "b"; a path without a separator comes
// back whole.
std::string last_component(const std::string& path) {
    const auto at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// The three reads follow links; an entry they cannot read (a dangling link)
// is described by the link itself, one that is gone is left out.
bool examine(file_node& child) {
    try {
        const bool folder = tarq::is_directory(child.path);
        child.size = static_cast<int64_t>(tarq::filesize(child.path));
        child.mtime = tarq::file_mtime(child.path);
        child.kind = folder ? file_node::folder : file_node::file;
        return true;
    } catch (const tarq::exception&) {
    }
    tarq::report_file_access(child.path, tarq::file_access::attributes);
    // lstat does not follow links, so a dangling link is no directory and is listed as a file
    // whose size is the length of its target text. All three fields are set again because the
    // reads above may have failed halfway.
    struct stat st;
    if (::lstat(child.path.c_str(), &st) != 0) return false;
    child.kind = S_ISDIR(st.st_mode) ? file_node::folder : file_node::file;
    child.size = st.st_size;
    child.mtime = st.st_mtime;
    return true;
}

} // namespace

// Null leaves the children in the map's byte order, which separates upper from lower case and does
// not group folders, unlike "name"; ascending then has no effect.
node_less choose_order(const std::string& key, bool ascending) {
    if (key == "name") return ascending ? by<by_name, true> : by<by_name, false>;
    if (key == "size") return ascending ? by<by_size, true> : by<by_size, false>;
    if (key == "modified") return ascending ? by<by_mtime, true> : by<by_mtime, false>;
    return nullptr;
}

void list_children(file_node& node, const std::string& relative_path, std::string folder,
                   int depth) {
    // Only a fresh node is accepted, so the entries of two folders cannot mix in one map.
    if (node.kind != file_node::empty || !node.children.empty())
        tarq::raise_error_in("list_children");
    std::string name = relative_path;
    tarq::backslash_to_slash(name);
    // One slash is cut from each end: the recursive call below joins "" and "docs" to "/docs",
    // which becomes "docs".
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    node.name = name;
    node.children.clear();
    if (folder.empty() || folder.back() != '/') folder += '/';
    tarq::dir_iterator entries(folder);
    for (std::string entry = entries.next(); !entry.empty(); entry = entries.next()) {
        file_node child;
        child.path = folder + entry;
        child.name = last_component(child.path);
        if (!examine(child)) continue;
        if (depth > 0 && child.kind == file_node::folder) {
            // Depth 0 reads just this folder, 1 its subfolders too. The recursion fills a separate
            // node because child already has its kind and would fail the check for an empty node.
            file_node sub;
            list_children(sub, relative_path + "/" + entry, child.path, depth - 1);
            child.children = std::move(sub.children);
        }
        node.children.emplace(entry, std::move(child));
    }
}

int64_t list_to_json(list_context& context, element& out, const file_node& node) {
    std::vector<const file_node*> order;
    order.reserve(node.children.size());
    for (const auto& [name, child] : node.children)
        order.push_back(&child);
    if (context.less) std::sort(order.begin(), order.end(), context.less);
    auto& items = out.make_array();
    for (const file_node* child : order) {
        // Offset 2 and count 2 over five children skip two, emit the third and fourth and return
        // 5. With a count of 0 or below, such as the default -1, the array stays empty but the
        // total is still returned.
        if (context.count <= 0) break;
        if (context.offset > 0) {
            --context.offset;
            continue;
        }
        file_2_js(context, items.emplace_back(), *child);
        --context.count;
    }
    return static_cast<int64_t>(order.size());
}

void file_2_js(const list_context&, element& out, const file_node& node) {
    auto& members = out.make_object();
    members["t"].make_string() = node.kind == file_node::file ? "f" : "d";
    std::string name = node.name;
    if (ft_impl::flags::names_with_slashes.enabled()) {
        // Only "/" separates: a backslash inside a name survives.
        if (const auto at = node.path.rfind('/'); at != std::string::npos)
            name = node.path.substr(at + 1);
    }
    members["n"].make_string() = name;
    members["s"].make_number() = node.size;
    if (node.i != 0) members["i"].make_number() = node.i;
    if (node.oi != 0) members["oi"].make_number() = node.oi;
    members["m_"].make_number() = node.mtime;
}

element list_directory(ft_common::v4_ifc& service, const element& argument, bool permitted) {
    if (service.win_session_inactive()) return status_reply(status_inactive);
    if (!permitted) return status_reply(status_forbidden);
    std::string folder = text_at(argument, "n", "");
    list_context context;
    context.offset = number_at(argument, "o", 0);
    context.count = number_at(argument, "c", -1);
    // Ascending is the text "true" and also the default; another text, such as "false", means
    // descending.
    context.less =
        choose_order(text_at(argument, "s", ""), text_at(argument, "a", "true") == "true");
    if (folder.empty()) folder = "/";
    // The same form as every other command's paths: nothing relative, no "..".
    process_path(folder);
    std::string clean = folder;
    if (!ft_misc::is_clean_absolute_path(clean)) {
        TARQ_LOG(list_log, "forbidden filepath: %1%", folder);
        return status_reply(status_bad_path);
    }
    element reply = status_reply(status_ok);
    file_node node;
    list_children(node, "", folder, 0);
    // The right side of an assignment is evaluated first, so "f" is complete before "c" is created
    // and no reference to "c" is held while the reply grows.
    reply.at_path("c").make_number() = list_to_json(context, reply.at_path("f"), node);
    if (tarq::file_exists(folder)) {
        reply.at_path("n").make_string() = folder;
        reply.at_path("delimiter").make_string() = "/";
    } else {
        // Replaces the ok status set above; "c" and "f" stay in the reply.
        reply.at_path("status").make_number() = status_not_found;
    }
    return reply;
}

} // namespace ft_file
