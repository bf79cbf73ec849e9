// plugin::state's reads and writes of host nodes by key.
#include "foundation/abi/plugin.h"

namespace plugin {

using zarnjson::element;

// The node writes into a local element, and out is assigned only after success. When the node
// returns false or throws, out keeps its old value and the caller sees false in both cases.
bool state::get(plugin_abi::host_state_node* node, const std::string& key, element& out) {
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

bool state::get_string(plugin_abi::host_state_node* node, const std::string& key,
                       std::string& out) {
    element e;
    return get(node, key, e) && e.get_string(out);
}

std::string state::get_as_string(plugin_abi::host_state_node* node, const std::string& key) {
    std::string out;
    if (!node) return out;
    // The same cell is passed for reading and for writing: the node can read -1 from it and store
    // another number, which is not looked at afterwards.
    int32_t cell = -1;
    static constexpr plugin_abi::abi_int_reader_ops reader{
        0, 0, [](const void* c) { return *static_cast<const int32_t*>(c); }};
    static constexpr plugin_abi::abi_int_writer_ops writer{
        0, 0, [](void* c, int32_t v) { *static_cast<int32_t*>(c) = v; }};
    try {
        node->get_text(tarq_abi::string_ops(), &key, tarq_abi::string_out_ops(), &out, &reader,
                       &cell, &writer, &cell);
    } catch (...) {
        // The node may have written part of the text before it threw; the caller gets an empty
        // string, not a fragment.
        out.clear();
    }
    return out;
}

void state::get_string_map(plugin_abi::host_state_node* node, const std::string& key,
                           string_map& out) {
    element e;
    // A failed read, or a value that is no object, returns before the clear, so out keeps its
    // earlier entries.
    if (!get(node, key, e) || !e.object_members()) return;
    out.clear();
    for (const auto& [name, value] : *e.object_members()) {
        std::string text;
        // Members whose value get_string() does not accept are left out, and the rest are still
        // delivered.
        if (value.get_string(text)) out.emplace(name, std::move(text));
    }
}

// A null node is ignored without a sign to the caller, but an exception from the node passes
// through, unlike in get().
void state::set(plugin_abi::host_state_node* node, const std::string& key, const element& value) {
    if (node) node->set(tarq_abi::string_ops(), &key, tarq_abi::element_ops(), &value, 0);
}

void state::set_string(plugin_abi::host_state_node* node, const std::string& key,
                       const std::string& text) {
    element e;
    e.make_string() = text;
    set(node, key, e);
}

void state::set_int(plugin_abi::host_state_node* node, const std::string& key, int64_t value) {
    element e;
    e.make_number() = value;
    set(node, key, e);
}

// Stored as the text "true" or "false", not as a JSON boolean, so readers have to compare strings.
void state::set_bool(plugin_abi::host_state_node* node, const std::string& key, bool value) {
    set_string(node, key, value ? "true" : "false");
}

tarq::fut<element> state::request(plugin_abi::host_state_node* node, const std::string& name,
                                  const element& value, uint8_t flag) {
    tarq::fut<element> reply;
    // A null node throws at once and does not fail the future. The check comes before the context
    // is made, so there is nothing to release on this path.
    if (!node) tarq::raise_null_reference();
    // The host answers through its own copy of the context; ours goes at once.
    void* context = future_reply_context(reply);
    node->request(tarq_abi::string_ops(), &name, tarq_abi::element_ops(), &value,
                  future_reply_ops(), context, flag);
    future_reply_ops()->release(context);
    return reply;
}

} // namespace plugin
