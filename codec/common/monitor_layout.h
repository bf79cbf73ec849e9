// Monitor records and the desktop layout that the desktop-size announcement
// carries, with their packet forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/common/rect.h"

class netbuf;

namespace vask {

#pragma pack(push, 1)
struct monitor_record {
    Rect rect;
    uint8_t selected = 0; // non-zero: the monitor is part of the shared view
};
#pragma pack(pop)
static_assert(sizeof(monitor_record) == 17);

struct monitor_layout {
    std::vector<monitor_record> monitors;
    std::vector<std::string> names;
};

// The bounding rectangle of all valid monitor rectangles; {0, 0, 0, 0} for none.
Rect monitors_bounding_rect(const std::vector<monitor_record>& monitors);
// The same over the selected records only.
Rect selected_monitors_bounding_rect(const std::vector<monitor_record>& monitors);

// Packet forms (popped in the reverse order of pushing): a point pushes y then
// x, a rectangle h, w, y, x, a monitor record its selected flag then its rectangle.
void push_point(netbuf& packet, const Point& p);
void pop_point(netbuf& packet, Point& p);
void push_rect(netbuf& packet, const Rect& r);
void pop_rect(netbuf& packet, Rect& r);
void write_monitor_record(netbuf& packet, const monitor_record& m);
void read_monitor_record(netbuf& packet, monitor_record& m);

} // namespace vask
