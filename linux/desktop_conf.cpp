/*
 * Finds the monitors of the desktop and the rectangle that encloses them. The constructor only
 * opens the X connection, so refresh() has to run before monitors and bounds mean anything. It
 * takes the streamer's records when Wayland streaming is on and some have arrived, else asks
 * Xinerama, else lays out the core X screens. Each path adds the same rectangles to monitors and
 * to a Region, and bounds comes from that Region.
 */
#include "linux/desktop_conf.h"
#include "linux/x_io_error.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>

#include <cerrno>
#include <string>

#include "codec/common/debug.h"
#include "codec/common/region.h"
#include "foundation/base/mutex.h"
#include "foundation/log/log.h"
#include "linux/flags.h"
#include "linux/wayland_active.h"
#include "linux/x_error_trap.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx conf_log("desktop_conf");

bool verbose() {
    return vask::debug_on(vask::debug_lnx);
}

// With no rectangles the bounds become 0 x 0, which differs from the initial -1 x -1 of a
// configuration that was not refreshed.
vask::Rect bounds_of(const vask::Region& region) {
    return region.has_rects() ? region.bounding_rect() : vask::Rect{0, 0, 0, 0};
}

monitor_info make_monitor(int32_t screen, const vask::Rect& rect) {
    return {screen, rect, 1.0f, std::to_string(screen)};
}

} // namespace

desktop_conf::desktop_conf() : display(vask_linux::open_display()) {
    if (display) return;
    // Saved before the log call, which could overwrite errno.
    open_errno = errno;
    TARQ_LOG(conf_log, "error: unable to get X display");
}

desktop_conf::~desktop_conf() {
    // Closed whichever way the flag is set: every keyboard handler opens a
    // connection of its own, so one left open here would only leak.
    if (display) vask_linux::close_display(display);
}

void desktop_conf::refresh() {
    if (flags::wayland_streaming.enabled() && wayland_active()) {
        tarq::process_lock_guard guard;
        // With no records yet, control leaves this block, which drops the lock, and the X screens
        // are read instead.
        if (!wayland_records.empty()) {
            monitors.clear();
            vask::Region region;
            for (std::size_t i = 0; i < wayland_records.size(); ++i) {
                const wayland_record& r = wayland_records[i];
                // The words are unsigned but hold signed coordinates: 0xffffff80 becomes -128, a
                // monitor left of the origin.
                const vask::Rect rect{static_cast<int32_t>(r[wayland_record_x]),
                                      static_cast<int32_t>(r[wayland_record_x + 1]),
                                      static_cast<int32_t>(r[wayland_record_x + 2]),
                                      static_cast<int32_t>(r[wayland_record_x + 3])};
                monitors.push_back(make_monitor(static_cast<int32_t>(i), rect));
                region.add_rect(rect);
            }
            bounds = bounds_of(region);
            return;
        }
    }
    if (flags::improve_linux.enabled() && !display) return;
    refresh_x11();
}

void desktop_conf::refresh_x11() {
    if (!display) return;
    // Xlib's default error handler ends the process, so the requests below run under a trap.
    x_error_trap trap(display);
    if (flags::improve_linux2.enabled()) monitors.clear();
    vask::Region region;

    int event_base = 0, error_base = 0;
    const bool has_xinerama = XineramaQueryExtension(display, &event_base, &error_base);
    if (has_xinerama) {
        int count = 0;
        XineramaScreenInfo* screens = XineramaQueryScreens(display, &count);
        // A null list counts as zero screens, which skips the loop and the XFree.
        if (!screens) count = 0;
        if (verbose()) TARQ_LOG(conf_log, "XineramaScreenInfo count: %1%", count);
        for (int i = 0; i < count; ++i) {
            const XineramaScreenInfo& s = screens[i];
            if (verbose())
                TARQ_LOG(conf_log, "screen %1%, (%2%,%3%)(%4%,%5%)", s.screen_number, s.x_org,
                         s.y_org, s.width, s.height);
            const vask::Rect rect{s.x_org, s.y_org, s.width, s.height};
            monitors.push_back(make_monitor(s.screen_number, rect));
            region.add_rect(rect);
        }
        if (screens) XFree(screens);
    }

    // Xinerama can be present and still report no screens; with the flag on, that case uses the
    // core screens too.
    if (!has_xinerama || (flags::check_empty_list.enabled() && monitors.empty())) {
        const int d = DefaultScreen(display);
        const int n = ScreenCount(display);
        if (verbose()) TARQ_LOG(conf_log, "XScreenCount count: %2% default screen: %1%", d, n);
        // Screens are bottom-aligned with the default screen, which sits at y 0.
        const int default_h = DisplayHeight(display, d);
        for (int i = 0; i < n; ++i) {
            const int w = DisplayWidth(display, i), h = DisplayHeight(display, i);
            // With a default height of 1080, a screen 768 high gets y 312 and one 1200 high gets y
            // -120; both end at 1080. All of them start at x 0.
            const vask::Rect rect{0, i == d ? 0 : default_h - h, w, h};
            monitors.push_back(make_monitor(i, rect));
            region.add_rect(rect);
        }
    }
    bounds = bounds_of(region);
}

} // namespace vask_linux
