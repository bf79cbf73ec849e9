/*
 * Collects whiteboard lines and markers from pointer events, paints them through platform calls
 * such as line() and clear(), and drops them when they grow old. The item_list flag picks one of
 * two stores: items_ grows at the back and pending_ counts its undrawn parts, while legacy_items_
 * grows at the front and incremental_ marks an undrawn change. pointer_event() fills the store and
 * calls draw(), which paints just the new parts; a clear or an expiry sets clear_requested_ and so
 * forces a full repaint.
 */
#include "linux/whiteboard_driver_common.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "linux/flags.h"

namespace vask {

namespace {

constexpr uint8_t drawing_buttons = 0x7;
constexpr uint8_t drawing_buttons_old = 0xF; // 0x8 counted as well
constexpr int64_t local_limit_s = 30;
constexpr int32_t no_limit = std::numeric_limits<int32_t>::max();

} // namespace

// With 0xFF the very first event already counts as following a press, so a marker event with no
// drawing button down places a marker at once; with 0 it needs a press first.
whiteboard_driver_common::whiteboard_driver_common(bool local)
    : local_(local), prev_buttons_(vask_linux::flags::item_list.enabled() ? 0 : 0xFF) {}

int64_t whiteboard_driver_common::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void whiteboard_driver_common::set_local_tool(uint8_t buttons) {
    if (!local_) return;
    if (buttons != 0 && (buttons & button_clear) == 0) {
        tool_ = buttons;
        show();
        pointer_event(buttons, Point{0, 0});
    } else {
        hide();
    }
}

// Compares each event with the previous one, so events have to arrive in order. For a local
// whiteboard the chosen tool's bits are added to the buttons first.
void whiteboard_driver_common::pointer_event(uint8_t buttons, const Point& point) {
    if (local_) buttons |= tool_;
    if ((buttons & button_clear) != 0) {
        legacy_items_.clear();
        items_.clear();
        clear_requested_ = true;
        pending_ = 0;
    } else {
        const bool use_items = vask_linux::flags::item_list.enabled();
        // The mask decides what counts as a release: buttons of 0x8 alone give 0 under the first
        // mask but 8 under the second.
        const uint8_t masked =
            buttons & (vask_linux::flags::marker_needs_click.enabled() ? drawing_buttons
                                                                       : drawing_buttons_old);
        if ((buttons & button_marker) != 0) {
            // A marker goes where the drawing buttons are released.
            if (masked == 0 && prev_buttons_ != 0) {
                if (use_items) {
                    items_.push_back({whiteboard_kind::marker, now(), point, {}});
                    ++pending_;
                } else {
                    legacy_items_.push_front({whiteboard_kind::marker, now(), {point}});
                    incremental_ = true;
                }
            }
        } else if (!use_items) {
            const int64_t t = now();
            if (prev_buttons_ == 0 || legacy_items_.empty())
                legacy_items_.push_front({whiteboard_kind::line, t, {}});
            legacy_item& front = legacy_items_.front();
            front.time = t;
            front.points.push_back(point);
            // One point draws nothing. A press at A stores {A}; the move to B makes {A, B}, the
            // first segment to paint.
            if (front.points.size() > 1) incremental_ = true;
        } else if (masked != 0 && prev_buttons_ != 0 && point != prev_point_) {
            const int64_t t = now();
            // Strokes in a row share one item and its time, so they expire together. Drawing A to
            // B, releasing, then drawing C to D stores the segments AB and CD; no segment BC
            // arises, because the press at C follows an event without buttons.
            if (items_.empty() || items_.back().kind == whiteboard_kind::marker)
                items_.push_back({whiteboard_kind::line, t, point, {}});
            whiteboard_item& last = items_.back();
            last.time = t;
            last.segments.push_back({prev_point_, point});
            ++pending_;
        }
        prev_buttons_ = masked;
        prev_point_ = point;
    }
    if (items_.empty() && legacy_items_.empty()) {
        if (timer_) hide();
    } else if (!timer_) {
        show();
        start_timer();
    }
    draw();
}

void whiteboard_driver_common::draw() {
    if (!clear_requested_ && pending_ == 0 && !incremental_) return;
    prepare();
    if (clear_requested_) {
        // The platform erases everything: what is left is drawn again in full.
        clear();
        clear_requested_ = false;
        pending_ = 0;
        incremental_ = false;
    }
    if (!items_.empty()) {
        // After a clear, zero means that everything has to be painted, not that nothing is new.
        if (pending_ == 0) {
            for (const whiteboard_item& item : items_)
                draw_item(item, no_limit);
        } else {
            // Walks back from the newest item until the count is used up. With 3 pending, a marker
            // at the end takes 1 and the line before it paints its last 2 segments.
            for (auto it = items_.rbegin(); it != items_.rend() && pending_ > 0; ++it)
                pending_ -= draw_item(*it, pending_);
        }
        pending_ = 0;
    }
    if (!legacy_items_.empty()) {
        if (!incremental_) {
            // The newest item is at the front, so the reverse walk paints the oldest first and
            // newer ones over it.
            for (auto it = legacy_items_.rbegin(); it != legacy_items_.rend(); ++it)
                draw_legacy(*it, false);
        } else {
            draw_legacy(legacy_items_.front(), true);
            incremental_ = false;
        }
    }
    finalize();
}

// Paints at most the last `limit` segments, oldest of them first, and returns how many parts it
// painted so that draw() can reduce its count.
int32_t whiteboard_driver_common::draw_item(const whiteboard_item& item, int32_t limit) {
    if (item.kind == whiteboard_kind::marker) {
        pointer(item.point);
        return 1;
    }
    const std::size_t n = item.segments.size();
    const std::size_t k = std::min(static_cast<std::size_t>(limit), n);
    for (std::size_t i = n - k; i < n; ++i)
        line(item.segments[i].from, item.segments[i].to);
    return static_cast<int32_t>(k);
}

void whiteboard_driver_common::draw_legacy(const legacy_item& item, bool incremental) {
    if (item.points.empty()) return;
    if (item.kind == whiteboard_kind::marker) {
        pointer(item.points.back());
        return;
    }
    // Stops at 1 because the index is unsigned and i - 1 has to stay valid; the check for an empty
    // list keeps size() - 1 from wrapping.
    for (std::size_t i = item.points.size() - 1; i >= 1; --i) {
        line(item.points[i], item.points[i - 1]);
        if (incremental) break;
    }
}

bool whiteboard_driver_common::stale(int64_t time, int64_t t) const {
    // The limit itself still counts as fresh: a local item lasts at 30 seconds and goes at 31.
    const int64_t limit = local_ ? local_limit_s : timeout_;
    // Absolute: a clock stepped back makes items stale as well.
    return std::llabs(t - time) > limit;
}

void whiteboard_driver_common::expire() {
    const int64_t t = now();
    if (vask_linux::flags::item_list.enabled()) {
        // Items are appended in time order and only the last one has its time renewed, so the old
        // ones form the start of the list.
        const auto first_fresh =
            std::find_if(items_.begin(), items_.end(),
                         [&](const whiteboard_item& item) { return !stale(item.time, t); });
        if (first_fresh == items_.begin()) return;
        items_.erase(items_.begin(), first_fresh);
        // The count may include erased segments, and the full repaint below covers the rest.
        pending_ = 0;
    } else {
        const std::size_t before = legacy_items_.size();
        std::erase_if(legacy_items_, [&](const legacy_item& item) {
            return item.points.empty() || stale(item.time, t);
        });
        if (legacy_items_.size() == before) return;
    }
    // Single items are not erased on screen, so everything is cleared and the survivors are
    // painted again.
    clear_requested_ = true;
    draw();
}

} // namespace vask
