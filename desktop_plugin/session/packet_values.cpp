/*
 * Converts maps and lists to and from the packet form used by commands, which works like a stack:
 * writers push the entries and then their count, readers pop the count and then the entries. Each
 * reader therefore takes the fields of an entry in the reverse of the order in which its writer
 * pushed them, and the two must be changed together.
 */
#include "desktop_plugin/session/packet_values.h"

#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"

namespace desktop {

using namespace netbuf_packet;

// The map {a: 1, b: 2} is pushed as a, 1, b, 2 and then the count 2, so a reader gets 2, b's
// value, b, a's value, a.
void string_map_to_netbuf(netbuf& packet, const string_map& map) {
    for (const auto& [key, value] : map) {
        push_string(packet, key);
        push_string(packet, value);
    }
    push_ulong(packet, map.size());
}

// Counts come from the peer: each entry still has to pop, so a count larger
// than the packet fails on the first missing value rather than sizing anything.
void string_map_from_netbuf(netbuf& packet, string_map& map) {
    map.clear();
    uint64_t n = 0;
    pop_ulong(packet, n);
    for (uint64_t i = 0; i < n; ++i) {
        std::string value, key;
        pop_string(packet, value);
        pop_string(packet, key);
        // The emplace ignores a key already present, so the entry popped first wins, which is the
        // one pushed last.
        map.emplace(std::move(key), std::move(value));
    }
}

// Values arrive in popping order: pushing x, y and the count 2 yields {y, x}.
void string_vector_from_netbuf(netbuf& packet, std::vector<std::string>& out) {
    out.clear();
    uint64_t n = 0;
    pop_ulong(packet, n);
    for (uint64_t i = 0; i < n; ++i) {
        std::string s;
        pop_string(packet, s);
        out.push_back(std::move(s));
    }
}

void int_vector_from_netbuf(netbuf& packet, std::vector<int32_t>& out) {
    out.clear();
    uint64_t n = 0;
    pop_ulong(packet, n);
    for (uint64_t i = 0; i < n; ++i) {
        int32_t v = 0;
        pop_int32(packet, v);
        out.push_back(v);
    }
}

void monitor_map_to_netbuf(netbuf& packet, const monitor_map& map) {
    for (const auto& [id, m] : map) {
        push_int32(packet, id);
        push_int64(packet, m.top);
        push_int64(packet, m.left);
        push_int64(packet, m.right);
        push_int64(packet, m.bottom);
    }
    push_uint32(packet, static_cast<uint32_t>(map.size()));
}

// The name of a monitor_rect is not part of the packet and stays empty here.
void monitor_map_from_netbuf(netbuf& packet, monitor_map& map) {
    map.clear();
    uint64_t n = 0;
    pop_ulong(packet, n);
    for (uint64_t i = 0; i < n; ++i) {
        monitor_rect m;
        int32_t id = 0;
        pop_int64(packet, m.bottom);
        pop_int64(packet, m.right);
        pop_int64(packet, m.left);
        pop_int64(packet, m.top);
        pop_int32(packet, id);
        map.emplace(id, std::move(m));
    }
}

} // namespace desktop
