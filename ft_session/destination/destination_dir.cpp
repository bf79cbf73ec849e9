/*
 * Reads and writes the host setting that names the folder for received files. A read uses the node
 * the caller passes, while a publish stores the local desktop folder on the plug-in-wide root
 * node; both go through a child node that is synchronised first. The watcher's notification and
 * update_desktop_dir end in the same publish call. g_watcher_lock guards only the creation of the
 * watcher.
 */
#include "ft_session/destination/destination_dir.h"

#include <mutex>

#include "foundation/abi/plugin.h"
#include "foundation/flag/static_item.h"
#include "foundation/fs/file_system.h"
#include "foundation/json/zarnjson.h"
#include "foundation/log/log.h"
#include "foundation/process/desktop_tools.h"
#include "ft_session/session/socket_flags.h"

namespace ft {

namespace {

constexpr const char* destination_key = "file_transfer.destination";
constexpr const char* session_status_key = "win_session_status";
constexpr const char* desktop_word = "Desktop";
// A "Desktop" set at a level above this is a folder of that name, not the desktop.
constexpr int32_t max_level_for_desktop_word = 6;
constexpr int32_t publish_option = 0;

using node_ref = tarq_abi::ref<plugin_abi::host_state_node>;

node_ref synced_child(plugin_abi::host_state_node* node) {
    if (!node) tarq::raise_null_reference();
    const std::string self;
    node_ref child = node_ref::adopt(node->child(tarq_abi::string_ops(), &self));
    child->sync();
    return child;
}

node_ref plugin_root() {
    plugin_abi::host_ifc* host = plugin::host();
    if (!host) tarq::raise_null_reference();
    const node_ref root = node_ref::adopt(host->root_state_node());
    return synced_child(root.get());
}

class reset_drop_location final : public plugin::abi_object<plugin_abi::state_notify_ifc> {
  public:
    // Exceptions end here, so a failed publish is logged and does not travel into the host that
    // calls notify.
    void notify() override {
        try {
            publish_destination_dir();
        } catch (...) {
            tarq::log_dropped("destination",
                              "the next change of the session's status publishes again");
        }
    }
};

std::mutex g_watcher_lock;
reset_drop_location* g_watcher = nullptr; // kept for the life of the process

// g_watcher is set last, so when the root lookup or the registration throws it stays null and the
// next call starts over.
void create_watcher() {
    std::lock_guard<std::mutex> g(g_watcher_lock);
    if (g_watcher) return;
    const node_ref root = plugin_root();
    tarq::refc_obj<reset_drop_location> watcher(new reset_drop_location);
    const std::string key = session_status_key;
    root->watch(tarq_abi::string_ops(), &key, watcher.raw(), 1, 1);
    // detach gives up the local reference without releasing it, which keeps the object alive
    // behind the raw pointer.
    g_watcher = watcher.detach();
}

} // namespace

std::string desktop_dir() {
    return tarq::desktop_dir();
}

std::string destination_dir(plugin_abi::host_state_node* node) {
    const node_ref child = synced_child(node);
    zarnjson::element value;
    int32_t level = -1;
    const std::string key = destination_key;
    if (!child->get_with_level(tarq_abi::string_ops(), &key, tarq_abi::element_writer_ops(), &value,
                               &level))
        level = -1;
    std::string text;
    if (!value.get_string(text)) text.clear();
    // An unknown level is -1 and so counts as low: "Desktop" at level -1 or 6 gives the desktop
    // folder, while at level 7 it goes to expand_filename as an ordinary name. A missing or
    // non-string value has left text empty and also selects the desktop.
    if (text.empty() || (text == desktop_word && level <= max_level_for_desktop_word))
        text = desktop_dir();
    return tarq::expand_filename(text);
}

void publish_destination_dir() {
    const node_ref root = plugin_root();
    zarnjson::element value;
    value.make_string() = desktop_dir();
    const std::string key = destination_key;
    root->set_with_option(tarq_abi::string_ops(), &key, tarq_abi::element_ops(), &value,
                          publish_option);
}

// A watcher that cannot be created does not prevent the publish below.
void update_desktop_dir() {
    if (flags::command_line_arguments_2.enabled()) {
        try {
            create_watcher();
        } catch (...) {
            tarq::log_dropped("destination",
                              "the watcher stays uncreated; the next registration tries again");
        }
    }
    publish_destination_dir();
}

} // namespace ft
