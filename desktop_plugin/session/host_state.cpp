#include "desktop_plugin/session/host_state.h"

#include "foundation/abi/plugin.h"
#include "foundation/abi/plugin_abi.h"
#include "foundation/json/zarnjson.h"

namespace desktop::host_state {

using zarnjson::element;

bool get(plugin_abi::host_state_node* node, const std::string& key, element& out) {
    if (!node) return false;
    try {
        element e;
        if (!node->get(tarq_abi::string_ops(), &key, tarq_abi::element_writer_ops(), &e))
            return false;
        out = std::move(e);
        return true;
    } catch (...) {
        return false;
    }
}

bool get_string(plugin_abi::host_state_node* node, const std::string& key, std::string& out) {
    element e;
    return get(node, key, e) && e.get_string(out);
}

std::string get_as_string(plugin_abi::host_state_node* node, const std::string& key) {
    std::string out;
    if (!node) return out;
    int32_t cell = -1;
    static constexpr plugin_abi::abi_int_reader_ops reader{
        0, 0, [](const void* c) { return *static_cast<const int32_t*>(c); }};
    static constexpr plugin_abi::abi_int_writer_ops writer{
        0, 0, [](void* c, int32_t v) { *static_cast<int32_t*>(c) = v; }};
    try {
        node->get_text(tarq_abi::string_ops(), &key, tarq_abi::string_out_ops(), &out, &reader,
                       &cell, &writer, &cell);
    } catch (...) {
        out.clear();
    }
    return out;
}

bool remove(plugin_abi::host_state_node* node, const std::string& key) {
    if (!node) return false;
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
    plugin::future_reply_ops()->release(context);
}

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
    element e;
    if (get(node, key, e)) element_to_string_map(e, out);
}

void set(plugin_abi::host_state_node* node, const std::string& key, const element& value) {
    if (node) node->set(tarq_abi::string_ops(), &key, tarq_abi::element_ops(), &value, 0);
}

void set_string(plugin_abi::host_state_node* node, const std::string& key,
                const std::string& text) {
    element e;
    e.make_string() = text;
    set(node, key, e);
}

void set_number(plugin_abi::host_state_node* node, const std::string& key, int64_t value) {
    element e;
    e.make_number() = value;
    set(node, key, e);
}

} // namespace desktop::host_state
