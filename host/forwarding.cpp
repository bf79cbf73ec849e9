/*
 * Splits a forwarded buffer into plug-in name and packet, or wraps a bare command name as a
 * packet.
 */
#include "host/forwarding.h"

#include <cstring>

#include "foundation/base/exception.h"
#include "foundation/io/packet.h"

namespace host {

bool route_forwarded(const std::string& raw, routed_command& out) {
    const std::size_t prefix = std::strlen(forward_prefix);
    if (raw.compare(0, prefix, forward_prefix) != 0) {
        out.plugin.clear();
        out.packet.clear();
        string_packet::push_string(out.packet, raw);
        return true;
    }
    out.packet = raw.substr(prefix);
    try {
        string_packet::pop_string(out.packet, out.plugin);
    } catch (const tarq::exception&) {
        return false;
    }
    // A name that parses but is empty is refused too, since empty marks a bare command.
    return !out.plugin.empty();
}

} // namespace host
