/*
 * Wraps the calls on a host state node so that callers pass plain strings, numbers and elements.
 * The get and set helpers hand the node on unchecked to plugin::state, while remove, watch and
 * request_unanswered call the node themselves and so test it for null first. Keys, names and
 * arguments cross to the node as a pointer paired with an operations table, such as string_ops
 * with &key.
 */
#include "desktop_plugin/session/host_state.h"

#include "foundation/abi/plugin.h"
#include "foundation/abi/plugin_abi.h"
#include "foundation/json/zarnjson.h"

namespace desktop::host_state {

using zarnjson::element;

bool get(plugin_abi::host_state_node* node, const std::string& key, element& out) {
    return plugin::state::get(node, key, out);
}

bool get_string(plugin_abi::host_state_node* node, const std::string& key, std::string& out) {
    return plugin::state::get_string(node, key, out);
}

std::string get_as_string(plugin_abi::host_state_node* node, const std::string& key) {
    return plugin::state::get_as_string(node, key);
}

bool remove(plugin_abi::host_state_node* node, const std::string& key) {
    if (!node) return false;
    // The node reports success as 0, so any other result becomes false, the same answer as for a
    // null node.
    return node->remove(tarq_abi::string_ops(), &key) == 0;
}

void watch(plugin_abi::host_state_node* node, const std::string& key,
           plugin_abi::state_notify_ifc* notify, bool on) {
    const int32_t flag = on ? 1 : 0;
    if (node) node->watch(tarq_abi::string_ops(), &key, notify, flag, flag);
}

void request_unanswered(plugin_abi::host_state_node* node, const std::string& name,
                        const element& args) {
    if (!node) return;
    // The host answers a copy of the reply, so ours is released at once.
    tarq::fut<element> reply;
    void* context = plugin::future_reply_context(reply);
    node->request(tarq_abi::string_ops(), &name, tarq_abi::element_ops(), &args,
                  plugin::future_reply_ops(), context, 0);
    // Has to come after the request, which is given this context.
    plugin::future_reply_ops()->release(context);
}

// For a non-object, out keeps its old content; an empty object clears it and still returns true.
// If "a" reads as text and "b" does not, out ends up with just "a" and the result is still true.
bool element_to_string_map(const element& e, string_map& out) {
    const auto* members = e.object_members();
    if (!members) return false;
    out.clear();
    for (const auto& [name, value] : *members) {
        std::string text;
        if (value.get_string(text)) out.emplace(name, std::move(text));
    }
    return true;
}

void get_string_map(plugin_abi::host_state_node* node, const std::string& key, string_map& out) {
    plugin::state::get_string_map(node, key, out);
}

void set(plugin_abi::host_state_node* node, const std::string& key, const element& value) {
    plugin::state::set(node, key, value);
}

void set_string(plugin_abi::host_state_node* node, const std::string& key,
                const std::string& text) {
    plugin::state::set_string(node, key, text);
}

void set_number(plugin_abi::host_state_node* node, const std::string& key, int64_t value) {
    plugin::state::set_int(node, key, value);
}

} // namespace desktop::host_state
