// Reading and writing keys of a host state node. Every read that the host
// cannot answer counts as missing; nothing here throws for a missing node.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace plugin_abi {
class host_state_node;
}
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

// An object element into the map of its members that read as text; false for no object.
bool element_to_string_map(const zarnjson::element& e, string_map& out);

} // namespace desktop::host_state
