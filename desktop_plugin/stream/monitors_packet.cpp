/*
 * Builds and reads the packet that lists one side's monitors. Packets are read from the end, so
 * the builder pushes everything in reverse: names, rectangles, ids and finally the command word.
 * The receiver stores the lists in the peer's capabilities under their lock and, once it is
 * released, publishes them as JSON in the desktop state node. List position ties an id to its
 * rectangle and name.
 */
#include "desktop_plugin/stream/monitors_packet.h"

#include <string>

#include "codec/common/flags.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/session/host_state.h"
#include "desktop_plugin/session/packet_values.h"
#include "desktop_plugin/session/socket_session.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/json/zarnjson.h"

namespace desktop {

namespace {

using namespace netbuf_packet;

using vask::flags::resolution_v4;

// Without a rectangle the object carries the id alone.
zarnjson::element monitor_object(int32_t id, const monitor_rect* rect) {
    zarnjson::element e;
    auto& m = e.make_object();
    m["id"].make_string() = std::to_string(id);
    if (!rect) return e;
    m["left"].make_number() = rect->left;
    m["top"].make_number() = rect->top;
    // The packet holds edges and the published object holds sizes: left 1920 and right 3840 give a
    // width of 1920.
    m["width"].make_number() = rect->right - rect->left;
    m["height"].make_number() = rect->bottom - rect->top;
    if (resolution_v4.enabled()) m["name"].make_string() = rect->name;
    return e;
}

} // namespace

netbuf my_monitors_packet(const std::vector<vask_linux::monitor_entry>& monitors, bool with_names) {
    std::vector<int32_t> ids;
    monitor_map rects;
    std::vector<std::string> names;
    // A single monitor is the whole desktop: the peer gets no list for it.
    if (monitors.size() == 1) names.push_back(monitors[0].name);
    if (monitors.size() >= 2)
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const auto& r = monitors[i].rect;
            const auto id = static_cast<int32_t>(i);
            ids.push_back(id);
            // Edges are summed in 64 bits, so a large offset plus a size cannot overflow. The name
            // stays empty here because names travel in their own list.
            rects[id] = {r.x, r.y, int64_t{r.x} + r.w, int64_t{r.y} + r.h, {}};
            if (with_names) names.push_back(monitors[i].name);
        }
    netbuf packet;
    // Pushed first, the names are read last, after the ids and rectangles. Reversing them and
    // adding the count on top lets the reader take the count and then the names in monitor order.
    if (with_names) {
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            push_string(packet, *it);
        push_uint32(packet, static_cast<uint32_t>(names.size()));
    }
    monitor_map_to_netbuf(packet, rects);
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        push_int32(packet, *it);
    push_uint32(packet, static_cast<uint32_t>(ids.size()));
    push_string(packet, "my_monitors");
    return packet;
}

void receive_my_monitors(socket_session& session, netbuf& packet) {
    plugin_caps& caps = session.caps();
    std::vector<int32_t> ids;
    monitor_map rects;
    {
        tarq::lock_guard g(caps.lock);
        // Emptied before reading, so monitors from an earlier packet do not survive a shorter list
        // or a failed read.
        caps.monitor_ids.clear();
        caps.monitors.clear();
        int_vector_from_netbuf(packet, caps.monitor_ids);
        monitor_map_from_netbuf(packet, caps.monitors);
        // Copies for building the JSON below, which then needs no lock.
        ids = caps.monitor_ids;
        rects = caps.monitors;
        if (resolution_v4.enabled()) {
            std::vector<std::string> names;
            // Names are optional: if reading them fails, the ids and rectangles already read are
            // kept.
            try {
                string_vector_from_netbuf(packet, names);
            } catch (...) {
                names.clear();
            }
            // Names count only when there is one for each id. A single-monitor packet built with
            // names has one name and no ids, so its name is ignored.
            if (names.size() == ids.size())
                for (std::size_t i = 0; i < names.size(); ++i) {
                    const auto key = static_cast<int32_t>(i);
                    caps.monitors[key].name = names[i];
                    // Looked up with find so that a position without a rectangle stays absent from
                    // the copy and is published with its id only.
                    if (auto it = rects.find(key); it != rects.end()) it->second.name = names[i];
                }
        }
    }
    zarnjson::element list;
    auto& items = list.make_array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The key is the position and not the id: with ids 5 and 7, the second monitor takes
        // rectangle 1.
        auto it = rects.find(static_cast<int32_t>(i));
        items.push_back(monitor_object(ids[i], it == rects.end() ? nullptr : &it->second));
    }
    host_state::set(session.desktop_node(), "monitors", list);
}

} // namespace desktop
