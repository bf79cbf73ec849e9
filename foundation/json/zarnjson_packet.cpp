// The packet form of zarnjson::element: the value's fields, then its kind as a
// signed 32-bit integer, so that a reader pops the kind first.
#include "foundation/base/exception.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"

namespace zarnjson {

void element::push(netbuf& packet) const {
    switch (kind_) {
    case kind_null:
        break;
    case kind_string:
        netbuf_packet::push_string(packet, payload<std::string>());
        break;
    case kind_array: {
        const auto& items = payload<array_t>();
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            it->push(packet);
        netbuf_packet::push_ulong(packet, items.size());
        break;
    }
    case kind_object: {
        const auto& members = payload<object_t>();
        for (const auto& [key, value] : members) {
            value.push(packet);
            netbuf_packet::push_string(packet, key);
        }
        netbuf_packet::push_ulong(packet, members.size());
        break;
    }
    case kind_number:
        netbuf_packet::push_int64(packet, payload<int64_t>());
        break;
    case kind_binary: // binary strings travel as strings
        netbuf_packet::push_netbuf(packet, payload<netbuf>());
        netbuf_packet::push_int32(packet, kind_string);
        return;
    case kind_raw:
    case kind_raw_netbuf: {
        element parsed;
        if (kind_ == kind_raw)
            parsed.parse(payload<std::string>());
        else
            parsed.parse(payload<netbuf>().to_string());
        parsed.push(packet);
        return;
    }
    default:
        tarq::raise_error_in("push");
    }
    netbuf_packet::push_int32(packet, static_cast<int32_t>(kind_));
}

void element::pop(netbuf& packet, bool keep_binary) {
    std::size_t budget = max_pop_elements;
    pop_(packet, keep_binary, 0, budget);
}

namespace {

// The item or member count of a container at `depth`; deeper trees are refused.
uint64_t pop_count(netbuf& packet, std::size_t depth) {
    if (depth >= element::max_depth) tarq::raise_error_in("pop");
    uint64_t count = 0;
    netbuf_packet::pop_ulong(packet, count);
    return count;
}

} // namespace

void element::pop_(netbuf& packet, bool keep_binary, std::size_t depth, std::size_t& budget) {
    if (budget == 0) tarq::raise_error_in("pop");
    --budget;
    int32_t k = 0;
    netbuf_packet::pop_int32(packet, k);
    switch (k) {
    case kind_null:
        return;
    case kind_string: {
        netbuf bytes;
        netbuf_packet::pop_netbuf(packet, bytes);
        if (keep_binary)
            make_binary().move_assign(bytes);
        else
            make_string() = bytes.to_string();
        return;
    }
    case kind_array: {
        auto& items = make_array();
        const uint64_t count = pop_count(packet, depth);
        // The count comes from outside: items are added one by one as they are read.
        for (uint64_t i = 0; i < count; ++i)
            items.emplace_back().pop_(packet, keep_binary, depth + 1, budget);
        return;
    }
    case kind_object: {
        auto& members = make_object();
        const uint64_t count = pop_count(packet, depth);
        for (uint64_t i = 0; i < count; ++i) {
            std::string key;
            netbuf_packet::pop_string(packet, key);
            element& member = members[key];
            member.reset(); // a repeated key: the last one read wins
            member.pop_(packet, keep_binary, depth + 1, budget);
        }
        return;
    }
    case kind_number:
        netbuf_packet::pop_int64(packet, make_number());
        return;
    default:
        tarq::raise_error_in("pop");
    }
}

} // namespace zarnjson
