// Reading and writing keys of a host state node. Every read that the host
// cannot answer counts as missing; nothing here throws for a missing node.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace plugin_abi {
class host_state_node;
class state_notify_ifc;
} // namespace plugin_abi
namespace zarnjson {
class element;
}

namespace desktop::host_state {

using string_map = std::map<std::string, std::string>;

bool get(plugin_abi::host_state_node* node, const std::string& key, zarnjson::element& out);
// False when missing or not text; out is left alone then.
bool get_string(plugin_abi::host_state_node* node, const std::string& key, std::string& out);
// The host's text form of the value; empty when absent.
std::string get_as_string(plugin_abi::host_state_node* node, const std::string& key);
// When the key holds an object, out becomes its members that read as text.
void get_string_map(plugin_abi::host_state_node* node, const std::string& key, string_map& out);

void set(plugin_abi::host_state_node* node, const std::string& key, const zarnjson::element& value);
void set_string(plugin_abi::host_state_node* node, const std::string& key, const std::string& text);
void set_number(plugin_abi::host_state_node* node, const std::string& key, int64_t value);

// Node slot 8; false when the host had nothing to remove.
bool remove(plugin_abi::host_state_node* node, const std::string& key);
// Node slot 9: a key, or with a key ending in "." every key under it.
void watch(plugin_abi::host_state_node* node, const std::string& key,
           plugin_abi::state_notify_ifc* notify, bool on);

// Node slot 19 with a reply that nobody waits for; nothing without a node.
void request_unanswered(plugin_abi::host_state_node* node, const std::string& name,
                        const zarnjson::element& args);

// An object element into the map of its members that read as text; false for no object.
bool element_to_string_map(const zarnjson::element& e, string_map& out);

} // namespace desktop::host_state
