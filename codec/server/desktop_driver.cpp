/*
 * Holds what screen capture drivers share: cursor clean-up, detection of real mouse movement, and
 * the choice of monitor, window or region to capture. The first open fixes which of these choices
 * may still change, update filters new settings through those locks, and grab_frame calls open
 * again when reopen is set, before it captures. Cursor images go through normalize, which leaves
 * pixels, hotspot and mask consistent with each other. The device work itself is left to
 * open_device and grab.
 */
#include "codec/server/desktop_driver.h"

#include <algorithm>

#include "codec/common/debug.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

constexpr tarq::log_ctx driver_log("desktop_driver");
constexpr tarq::log_ctx mouse_log("add_mouse");

// 51 of 255 is 20 % opacity; a pixel with exactly 51 is kept.
constexpr uint32_t min_kept_alpha = 51;
constexpr uint32_t history_ms = 250;
// The square of 50 pixels, compared with a squared distance so that no root is needed.
constexpr int64_t real_move_spread_sq = 2500;
constexpr uint32_t recent_move_ms = 3000;

// The built-in arrow: opaque column ranges of each of its 19 rows.
constexpr int32_t arrow_w = 12;
constexpr int32_t arrow_h = 19;
struct span {
    int8_t from, to; // inclusive; -1: none
};
// A row needs two ranges where the tail parts from the body: row 15 covers columns 0 to 3 and 5 to
// 9, leaving column 4 clear.
constexpr span arrow_rows[arrow_h][2] = {
    {{0, 1}, {-1, -1}},  {{0, 2}, {-1, -1}},  {{0, 3}, {-1, -1}},  {{0, 4}, {-1, -1}},
    {{0, 5}, {-1, -1}},  {{0, 6}, {-1, -1}},  {{0, 7}, {-1, -1}},  {{0, 8}, {-1, -1}},
    {{0, 9}, {-1, -1}},  {{0, 10}, {-1, -1}}, {{0, 11}, {-1, -1}}, {{0, 11}, {-1, -1}},
    {{0, 11}, {-1, -1}}, {{0, 8}, {-1, -1}},  {{0, 8}, {-1, -1}},  {{0, 3}, {5, 9}},
    {{0, 2}, {5, 9}},    {{6, 9}, {-1, -1}},  {{7, 8}, {-1, -1}},
};

// Coordinates outside the image count as clear, which lets make_arrow test the neighbours of
// border pixels without checks of its own.
bool arrow_opaque(int32_t x, int32_t y) {
    if (x < 0 || y < 0 || x >= arrow_w || y >= arrow_h) return false;
    for (const span& s : arrow_rows[y])
        if (s.from >= 0 && x >= s.from && x <= s.to) return true;
    return false;
}

// Expects v to be at most 255; a larger value would spill into the next channel.
uint32_t grey(uint32_t v) {
    return 0xff000000u | v << 16 | v << 8 | v;
}

// Replaces the image's size, hotspot and pixels but not its mask, so the caller must run
// rebuild_mask afterwards. The hotspot 0,0 is the tip of the arrow.
void make_arrow(cursor_image& image) {
    image.w = arrow_w;
    image.h = arrow_h;
    image.hot_x = 0;
    image.hot_y = 0;
    image.pixels.resize(std::size_t{arrow_w} * arrow_h * 4);
    auto* px = reinterpret_cast<uint32_t*>(image.pixels.data());
    for (int32_t y = 0; y < arrow_h; ++y)
        for (int32_t x = 0; x < arrow_w; ++x) {
            uint32_t v = 0;
            if (arrow_opaque(x, y)) {
                // A pixel with at least one clear neighbour on its four sides is dark outline. The
                // inside fades towards the lower right: 248 at column 1, row 1, down to 179 at
                // column 8, row 17.
                const bool outline = !arrow_opaque(x - 1, y) || !arrow_opaque(x + 1, y) ||
                                     !arrow_opaque(x, y - 1) || !arrow_opaque(x, y + 1);
                v = outline ? grey(0x10) : grey(0xfe - 3 * static_cast<uint32_t>(x + y));
            }
            px[y * arrow_w + x] = v;
        }
    image.empty = 0;
}

// Builds one bit per pixel, leftmost pixel in the highest bit, with rows padded to whole bytes: a
// width of 12 takes 2 bytes, and x = 9 sets 0x40 in the second. It relies on clear pixels being
// exactly 0; opaque black still counts because its alpha byte is set.
void rebuild_mask(cursor_image& image) {
    const std::size_t row = (static_cast<std::size_t>(image.w) + 7) / 8;
    image.mask.resize(row * static_cast<std::size_t>(image.h));
    std::fill_n(image.mask.data(), image.mask.size(), uint8_t{0});
    const auto* px = reinterpret_cast<const uint32_t*>(image.pixels.data());
    for (int32_t y = 0; y < image.h; ++y)
        for (int32_t x = 0; x < image.w; ++x)
            if (px[static_cast<std::size_t>(y) * image.w + x] != 0)
                image.mask.data()[y * row + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

} // namespace

// Makes each pixel either fully opaque or 0, crops the image to its visible part plus the hotspot,
// and rebuilds the mask. An image with nothing visible becomes the built-in arrow.
void cursor_image::normalize(cursor_image& image, bool premultiply) {
    // A negative side or too short a buffer makes the image 0 x 0, so the loops below read nothing
    // and the arrow takes its place.
    if (image.w < 0 || image.h < 0 ||
        image.pixels.size() <
            static_cast<std::size_t>(image.w) * static_cast<std::size_t>(image.h) * 4) {
        image.w = image.h = 0;
    }
    image.empty = 1;
    // The box starts as the hotspot's own pixel and only grows, so cropping cannot cut the hotspot
    // off. 64-bit values keep the + 1 from overflowing.
    int64_t left = image.hot_x, top = image.hot_y;
    int64_t right = std::max<int64_t>(int64_t{image.hot_x} + 1, 0);
    int64_t bottom = std::max<int64_t>(int64_t{image.hot_y} + 1, 0);
    auto* px = reinterpret_cast<uint32_t*>(image.pixels.data());
    for (int32_t y = 0; y < image.h; ++y)
        for (int32_t x = 0; x < image.w; ++x) {
            uint32_t& p = px[static_cast<std::size_t>(y) * image.w + x];
            const uint32_t alpha = p >> 24;
            if (alpha < min_kept_alpha) {
                p = 0;
                continue;
            }
            image.empty = 0;
            left = std::min<int64_t>(left, x);
            top = std::min<int64_t>(top, y);
            right = std::max<int64_t>(right, x + 1);
            bottom = std::max<int64_t>(bottom, y + 1);
            uint32_t c = p & 0xffffff;
            if (premultiply) {
                uint32_t out = 0;
                // Scales each colour byte by alpha / 256, rounding down: 200 at alpha 128 becomes
                // 100.
                for (int shift = 0; shift < 24; shift += 8)
                    out |= (((c >> shift) & 0xff) * alpha >> 8) << shift;
                c = out;
            }
            p = 0xff000000u | c;
        }
    if (image.empty) {
        make_arrow(image);
        rebuild_mask(image);
        return;
    }
    const int64_t bw = right - left, bh = bottom - top;
    // With opaque columns 4 to 9 and hot_x 6, left is 4 and right is 10: the new width is 6 and
    // the hotspot moves to 2.
    if (left != 0 || top != 0 || bw != image.w || bh != image.h) {
        // Pixels of the box outside the image have no source: transparent.
        mem_buf cropped;
        cropped.resize(static_cast<std::size_t>(bw * bh * 4));
        auto* out = reinterpret_cast<uint32_t*>(cropped.data());
        for (int64_t y = 0; y < bh; ++y)
            for (int64_t x = 0; x < bw; ++x) {
                const int64_t sx = x + left, sy = y + top;
                out[y * bw + x] = (sx >= 0 && sy >= 0 && sx < image.w && sy < image.h)
                                      ? px[sy * image.w + sx]
                                      : 0;
            }
        image.pixels.swap(cropped);
        image.hot_x = static_cast<int32_t>(image.hot_x - left);
        image.hot_y = static_cast<int32_t>(image.hot_y - top);
        image.w = static_cast<int32_t>(bw);
        image.h = static_cast<int32_t>(bh);
    }
    rebuild_mask(image);
}

void mouse_history::add(const Point& pos, uint32_t tick) {
    if (debug_on(debug_encoder_user_active)) TARQ_LOG(mouse_log, "move: %1%,%2%", pos.x, pos.y);
    entries[next++] = {tick, pos};
    // Keys rise with each call, so the first entry is the oldest. The unsigned difference stays
    // right when the tick counter wraps: 5 - 0xFFFFFFF0 is 21.
    while (!entries.empty() && tick - entries.begin()->second.tick > history_ms)
        entries.erase(entries.begin());
    if (entries.empty()) return;
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (const auto& [seq, e] : entries) {
        x0 = std::min<int64_t>(x0, e.pos.x);
        y0 = std::min<int64_t>(y0, e.pos.y);
        x1 = std::max<int64_t>(x1, e.pos.x);
        y1 = std::max<int64_t>(y1, e.pos.y);
    }
    // The squared diagonal of the box around all positions still kept. A box of 30 by 40 gives
    // exactly 2500 and does not count as a move; 31 by 40 gives 2561 and does.
    const int64_t spread = (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0);
    if (spread > real_move_spread_sq) {
        last_move = tick;
        moved = 1;
        if (debug_on(debug_encoder_user_active)) TARQ_LOG(mouse_log, "tick: %1%", spread);
    }
}

// The ticks passed to add must come from the same clock, tarq::relative_time, for this difference
// to mean anything.
bool mouse_history::moved_recently() const {
    return moved && static_cast<uint32_t>(tarq::relative_time()) - last_move < recent_move_ms;
}

void desktop_driver::open() {
    // Only the first open sets locks, and a window goes before a region, a region before a
    // monitor. Choosing a window or region locks the other two kinds and leaves its own free to
    // change; choosing a monitor locks all three; choosing nothing locks none.
    if (!opened) {
        if (settings.select_window != 0) {
            monitor_locked = region_locked = 1;
            settings.select_monitor = -1;
            settings.select_region = {};
        } else if (settings.select_region != select_region_t{}) {
            monitor_locked = window_locked = 1;
            settings.select_monitor = -1;
        } else if (settings.select_monitor >= 0) {
            monitor_locked = window_locked = region_locked = 1;
        }
    }
    opened = 1;
    reopen = 0;
    std::string name;
    if (settings.select_monitor >= 0) {
        // The first open has already cleared select_monitor when a window or region was set, so
        // this conflict can only come from a later update.
        if (settings.select_window != 0 || settings.select_region != select_region_t{}) {
            TARQ_LOG(driver_log, "cannot select monitor when application/region is selected");
            throw tarq::exception("application/region already selected");
        }
        const std::vector<std::string> names = monitor_names();
        if (static_cast<std::size_t>(settings.select_monitor) >= names.size()) {
            TARQ_LOG(driver_log, "monitor is invalid: %1%", settings.select_monitor);
            throw tarq::exception("invalid monitor specified");
        }
        name = names[static_cast<std::size_t>(settings.select_monitor)];
    }
    TARQ_LOG(driver_log, "opening device: %1%", name);
    open_device(name);
}

void desktop_driver::update(const driver_settings& next) {
    // Works on a copy in which locked fields are put back to their current values before the
    // comparison, so a refused switch does not count as a change. The other settings are taken
    // over in any case.
    driver_settings kept = next;
    if (monitor_locked && kept.select_monitor != settings.select_monitor) {
        TARQ_LOG(driver_log, "prevent monitor switch");
        kept.select_monitor = settings.select_monitor;
    }
    if (window_locked && kept.select_window != settings.select_window) {
        TARQ_LOG(driver_log, "prevent window switch");
        kept.select_window = settings.select_window;
    }
    if (region_locked && kept.select_region != settings.select_region) {
        TARQ_LOG(driver_log, "prevent region switch");
        kept.select_region = settings.select_region;
    }
    const bool changed = kept.select_monitor != settings.select_monitor ||
                         kept.select_region != settings.select_region ||
                         kept.select_window != settings.select_window;
    reposition |= changed;
    reopen = changed;
    settings = std::move(kept);
}

tarq::refc_obj<desktop_frame> desktop_driver::grab_frame(uint32_t timeout_ms, const Rect& area) {
    // The device is reopened here and not in update, so an invalid monitor chosen by update shows
    // up as an exception from this call.
    if (reopen) open();
    return grab(timeout_ms, area);
}

// The base class restricts nothing: any pair of points is allowed unless a driver overrides this.
bool desktop_driver::allowed_app_at(const Point&, const Point&) {
    return true;
}

int32_t desktop_driver::raise_allowed_app(int32_t) {
    return 0;
}

} // namespace vask
