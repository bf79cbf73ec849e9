/*
 * Computes bounding boxes over monitor records and moves points, rectangles and records through a
 * netbuf used as a stack. Each push function handles its fields last to first, so that its pop
 * partner gets them first to last; change the two together.
 */
#include "codec/common/monitor_layout.h"

#include "codec/common/region.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"

namespace vask {

namespace {

// Adds the kept rectangles to a Region and returns its bounds. Invalid ones are skipped even when
// selected. Monitors of 1920x1080 at x 0 and x 1920 give {0, 0, 3840, 1080}.
template <class Keep>
Rect bounding_rect_of(const std::vector<monitor_record>& monitors, Keep keep) {
    Region all;
    for (const monitor_record& m : monitors) {
        const Rect r = m.rect;
        if (keep(m) && rect_valid(r)) all.add_rect(r);
    }
    return all.bounding_rect();
}

} // namespace

Rect monitors_bounding_rect(const std::vector<monitor_record>& monitors) {
    return bounding_rect_of(monitors, [](const monitor_record&) { return true; });
}

Rect selected_monitors_bounding_rect(const std::vector<monitor_record>& monitors) {
    return bounding_rect_of(monitors, [](const monitor_record& m) { return m.selected != 0; });
}

void push_point(netbuf& packet, const Point& p) {
    netbuf_packet::push_int32(packet, p.y);
    netbuf_packet::push_int32(packet, p.x);
}

void pop_point(netbuf& packet, Point& p) {
    Point read;
    netbuf_packet::pop_int32(packet, read.x);
    netbuf_packet::pop_int32(packet, read.y);
    p = read;
}

void push_rect(netbuf& packet, const Rect& r) {
    netbuf_packet::push_int32(packet, r.h);
    netbuf_packet::push_int32(packet, r.w);
    netbuf_packet::push_int32(packet, r.y);
    netbuf_packet::push_int32(packet, r.x);
}

void pop_rect(netbuf& packet, Rect& r) {
    Rect read;
    netbuf_packet::pop_int32(packet, read.x);
    netbuf_packet::pop_int32(packet, read.y);
    netbuf_packet::pop_int32(packet, read.w);
    netbuf_packet::pop_int32(packet, read.h);
    r = read;
}

void write_monitor_record(netbuf& packet, const monitor_record& m) {
    // Pushed first so that it lies beneath the rectangle and comes off last.
    netbuf_packet::push_bool(packet, m.selected != 0);
    push_rect(packet, m.rect);
}

void read_monitor_record(netbuf& packet, monitor_record& m) {
    Rect r;
    bool selected = false;
    pop_rect(packet, r);
    netbuf_packet::pop_bool(packet, selected);
    m.rect = r;
    // Any non-zero flag was pushed as true, so it comes back as exactly 1.
    m.selected = selected ? 1 : 0;
}

} // namespace vask
