// Maps and lists inside command packets. Readers pop from the end of the
// packet; a malformed packet raises the packet error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "desktop_plugin/session/plugin_caps.h"

class netbuf;

namespace desktop {

using string_map = std::map<std::string, std::string>;

// Per entry the key then the value, the count last; a repeated key keeps its first value.
void string_map_to_netbuf(netbuf& packet, const string_map& map);
void string_map_from_netbuf(netbuf& packet, string_map& map);
void string_vector_from_netbuf(netbuf& packet, std::vector<std::string>& out);
void int_vector_from_netbuf(netbuf& packet, std::vector<int32_t>& out);
// Per entry in id order the id, top, left, right, bottom; the count last.
void monitor_map_to_netbuf(netbuf& packet, const monitor_map& map);
void monitor_map_from_netbuf(netbuf& packet, monitor_map& map);

} // namespace desktop
