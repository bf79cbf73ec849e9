/*
 * Drives an X display on behalf of a viewer: it injects pointer input through XTest, reads the
 * local pointer and cursor shape back, and rebuilds the frame when the captured area changes.
 * capture_rect ties these together, as its corner is added to viewer positions on the way in and,
 * with improve_linux2, subtracted from local ones on the way out. reconfigure sets that rectangle
 * and makes the frame, and update_cursor needs a frame to write into. Without an X connection the
 * pointer and cursor methods do no X work.
 */
#include "linux/linux_driver_base.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "codec/common/debug.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "linux/clipboard_driver_factory.h"
#include "linux/flags.h"
#include "linux/get_monitors.h"
#include "linux/keyboard_handler.h"
#include "linux/x_error_trap.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx driver_log("linux_driver");

// RFB button mask bit -> X button.
constexpr struct {
    // The bit's place plus one is the X button: mask 4 is bit 2, so button 3. X treats buttons 4
    // and 5 as wheel steps, so a wheel turn travels as an ordinary press and release of its bit.
    uint32_t mask;
    unsigned int button;
} button_table[] = {{1, 1}, {2, 2}, {4, 3}, {8, 4}, {16, 5}};

// No real cursor comes near this; a larger one from the server is ignored.
constexpr int32_t max_cursor_side = 1024;

bool lnx() {
    return vask::debug_on(vask::debug_lnx);
}
bool pointer_verbose() {
    return vask::debug_on(vask::debug_encoder_out_kbd);
}
bool clipboard_verbose() {
    return vask::debug_on(vask::debug_clipboard);
}

// Tests each monitor because the bounds can hold areas that no monitor covers. With monitors of
// 1920 x 1080 at (0,0) and 1280 x 1024 at (1920,0), the point (2000,1050) lies within bounds of
// 3200 x 1080 but below the second monitor, so the answer is false.
bool point_on_monitor(const desktop_conf& conf, const vask::Point& p) {
    if (!vask::rect_contains_point(conf.bounds, p)) return false;
    for (const monitor_info& m : conf.monitors)
        if (vask::rect_contains_point(m.rect, p)) return true;
    return false;
}

tarq::refc_obj<linux_keyboard_handler> make_keyboard(desktop_conf& conf) {
    if (flags::improve_linux.enabled()) return alloc_keyboard_handler(conf);
    // Without the flag the handler is made from a configuration of its own.
    // Every handler opens its own X connection, so the temporary
    // configuration closes its one on the way out rather than leaving it open.
    desktop_conf temporary;
    temporary.refresh();
    return alloc_keyboard_handler(temporary);
}

} // namespace

linux_driver_base::linux_driver_base(const tarq::executor_pair& executor_pair)
    : executor(executor_pair) {
    keyboard = make_keyboard(conf);
    // A clipboard failure passes through unchanged while the driver has a display. Without one it
    // is replaced by an XOpenDisplay error built from the errno kept in conf.
    try {
        clipboard = alloc_clipboard_driver();
    } catch (const tarq::exception&) {
        // The clipboard fails to open the display as the driver's own
        // connection did: the error is the driver's, not the clipboard's.
        if (conf.display) throw;
        // Given null, XDisplayName returns the name XOpenDisplay would use, normally the DISPLAY
        // variable, so the error tells which display was tried.
        const char* name = XDisplayName(nullptr);
        throw tarq::exception::error_from_errno_path("XOpenDisplay", "linux_driver",
                                                     name ? name : "", conf.open_errno);
    }
}

// Keyboard and clipboard are declared after conf, so they are destroyed before it even without the
// flag; the flag only moves their release ahead of the buttons. A Wayland driver with a streamer
// has already set last_buttons to 0 in its own destructor, so its buttons are not released again
// through XTest.
linux_driver_base::~linux_driver_base() {
    TARQ_LOG(driver_log, "destructor called");
    if (flags::improve_linux.enabled()) {
        keyboard.reset();
        clipboard.reset();
    }
    if (last_buttons != 0 && conf.display) release_buttons();
}

// Needs an open conf.display, which the caller checks. Only held buttons get an event: a
// last_buttons of 5 releases buttons 1 and 3.
void linux_driver_base::release_buttons() {
    x_error_trap trap(conf.display);
    for (const auto& row : button_table)
        if (last_buttons & row.mask) XTestFakeButtonEvent(conf.display, row.button, False, 0);
    // Xlib queues requests, so without the flush the releases could wait in the buffer until some
    // later call.
    XFlush(conf.display);
    last_buttons = 0;
}

// Answers false and leaves both outputs untouched until there is a frame. The format is the
// default one, the same that reconfigure gives the frame.
bool linux_driver_base::get_info(vask::Rect& rect, vask::PixelFormat* format) {
    TARQ_CHECK_ON(executor);
    TARQ_LOG(driver_log, "%1%", "get_info");
    if (!frame) return false;
    rect = capture_rect;
    if (format) *format = vask::PixelFormat();
    return true;
}

void linux_driver_base::mouse_event(uint8_t buttons, const vask::Point& pos) {
    TARQ_CHECK_ON(executor);
    if (pointer_verbose())
        TARQ_LOG(driver_log, "mouse_event %1% (%2%,%3%)", uint32_t{buttons}, pos.x, pos.y);
    // Viewer positions start at the captured area: with capture_rect at (1920,0), pos (10,20)
    // becomes (1930,20) on the root window.
    const vask::Point absolute = vask::point_add({capture_rect.x, capture_rect.y}, pos);
    const vask::Point previous = last_pointer;
    // With improve_linux2 a position off every monitor leaves last_pointer alone, so no motion is
    // sent below, while button changes still are.
    if (!flags::improve_linux2.enabled() || point_on_monitor(conf, absolute)) last_pointer = pos;
    if (!conf.display) {
        last_buttons = buttons;
        return;
    }
    x_error_trap trap(conf.display);
    // Motion goes out before the buttons so that a click lands at the new position. An unchanged
    // position sends none; screen -1 means the screen the pointer is on.
    if (last_pointer != previous) XTestFakeMotionEvent(conf.display, -1, absolute.x, absolute.y, 0);
    for (const auto& row : button_table) {
        const bool down = (buttons & row.mask) != 0;
        // Only differences become events: going from mask 1 to mask 4 sends button 1 up and button
        // 3 down, and skips the rest.
        if (down == ((last_buttons & row.mask) != 0)) continue;
        if (pointer_verbose())
            TARQ_LOG(driver_log, "posting Button%1% change %2%", row.button, down ? "down" : "up");
        XTestFakeButtonEvent(conf.display, row.button, down ? True : False, 0);
    }
    XFlush(conf.display);
    last_buttons = buttons;
}

void linux_driver_base::key_event(bool down, uint16_t kind, uint32_t key) {
    TARQ_CHECK_ON(executor);
    keyboard.get()->key(down, kind, key);
}

void linux_driver_base::clipboard_event(const std::string& text) {
    TARQ_CHECK_ON(executor);
    // Logs the length of the text, not its content.
    if (clipboard_verbose()) TARQ_LOG(driver_log, "%1% %2%", "clipboard_event", text.size());
    clipboard.get()->set(text);
}

void linux_driver_base::update(const vask::driver_settings& next) {
    TARQ_CHECK_ON(executor);
    TARQ_LOG(driver_log, "%1%", "update");
    if (clipboard_verbose()) {
        TARQ_LOG(driver_log, "m_clip: %1% t_clip: %2%", settings.control_clipboard,
                 next.control_clipboard);
        TARQ_LOG(driver_log, "m_clip_not: %1% t_clip_not: %2%", settings.clipboard_notify,
                 next.clipboard_notify);
        TARQ_LOG(driver_log, "m_clip_acc: %1% t_clip_acc: %2%", settings.clipboard_accept,
                 next.clipboard_accept);
    }
    desktop_driver::update(next);
}

// Asks get_monitors afresh instead of reading conf.monitors, so the list does not depend on when
// reconfigure last ran.
std::vector<std::string> linux_driver_base::monitor_names() {
    TARQ_CHECK_ON(executor);
    std::vector<monitor_entry> monitors;
    get_monitors(monitors);
    std::vector<std::string> names;
    for (const monitor_entry& m : monitors)
        names.push_back(m.name);
    return names;
}

vask::Point linux_driver_base::pointer_position() {
    TARQ_CHECK_ON(executor);
    if (!conf.display) return {};
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(conf.display, DefaultRootWindow(conf.display), &root_return, &child, &root_x,
                       &root_y, &win_x, &win_y, &mask))
        return {};
    // Without the flag the result is in root window coordinates. With it, and capture_rect at
    // (1920,0), a root position of (2000,50) gives (80,50).
    if (!flags::improve_linux2.enabled()) return {root_x, root_y};
    if (!vask::rect_contains_point(capture_rect, {root_x, root_y})) return {};
    return {root_x - capture_rect.x, root_y - capture_rect.y};
}

bool linux_driver_base::track_pointer() {
    TARQ_CHECK_ON(executor);
    const vask::Point p = pointer_position();
    // mouse_event keeps the viewer's last position in last_pointer, so a pointer resting where the
    // viewer put it is not taken for local activity. last_pointer is not updated here.
    if (p != last_pointer) add_mouse(p, static_cast<uint32_t>(tarq::relative_time()));
    return mouse.moved_recently();
}

bool linux_driver_base::cursor_stale() {
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(conf.display, &event_base, &error_base)) return false;
    if (!cursor_events_selected_) {
        // Asked before the first image is fetched, so no change falls between the two.
        x_error_trap trap(conf.display);
        XFixesSelectCursorInput(conf.display, DefaultRootWindow(conf.display),
                                XFixesDisplayCursorNotifyMask);
        // If the server refused, this stays false: the next call asks again, and until then each
        // call reports the image as stale.
        cursor_events_selected_ = !trap.failed();
        return true;
    }
    // Reading what has arrived costs no round trip, unlike fetching the image on every grab.
    XEvent event;
    // Takes all queued cursor events at once, so a burst of changes costs one fetch; events of
    // other types stay in the queue. The mark stays set until update_cursor has fetched an image.
    while (XCheckTypedEvent(conf.display, event_base + XFixesCursorNotify, &event))
        cursor_stale_ = true;
    return cursor_stale_;
}

void linux_driver_base::update_cursor() {
    TARQ_CHECK_ON(executor);
    linux_desktop_frame* f = frame.get();
    if (!conf.display) return;
    XFixesCursorImage* image = nullptr;
    {
        // Holds the display across the pointer query, the event check and the fetch, so that other
        // threads' Xlib calls cannot come between. The guard object also unlocks on the early
        // return below.
        XLockDisplay(conf.display);
        struct unlock {
            Display* d;
            ~unlock() { XUnlockDisplay(d); }
        } unlock_once{conf.display};
        const vask::Point p = pointer_position();
        if (p != f->pos) {
            f->pos = p;
            f->pos_changed = 1;
        }
        if (!cursor_stale()) return;
        // Declared after the unlock guard and so destroyed before it: the trap ends while the
        // display is still locked.
        x_error_trap trap(conf.display);
        image = XFixesGetCursorImage(conf.display);
        if (trap.failed_by_reply() && image) {
            XFree(image);
            image = nullptr;
        }
        // Cleared only when an image arrived and the server reports changes; otherwise the next
        // call fetches again.
        cursor_stale_ = !image || !cursor_events_selected_;
    }
    if (!image) return;
    struct free_image {
        XFixesCursorImage* i;
        ~free_image() { XFree(i); }
    } free_once{image};
    // Every new serial is a new shape, even at the same size and hot spot.
    if (image->cursor_serial == cursor_serial) return;
    // Stored before the size check, so an oversized cursor is logged once and not at each later
    // fetch of the same serial. The frame then keeps the cursor it had.
    cursor_serial = image->cursor_serial;
    const int32_t w = image->width, h = image->height;
    if (w > max_cursor_side || h > max_cursor_side) {
        TARQ_LOG(driver_log, "cursor too large: %1% x %2%", w, h);
        return;
    }
    vask::cursor_image& c = f->cursor;
    c.pixels.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    c.w = w;
    c.h = h;
    c.hot_x = std::min<int32_t>(image->xhot, w);
    c.hot_y = std::min<int32_t>(image->yhot, h);
    auto* out = reinterpret_cast<uint32_t*>(c.pixels.data());
    // XFixes delivers each 32-bit pixel in an unsigned long, which takes 8 bytes on 64-bit Linux.
    // The pixels are therefore narrowed one by one; a block copy would mix in the unused halves.
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * static_cast<std::size_t>(h); ++i)
        out[i] = static_cast<uint32_t>(image->pixels[i]);
    vask::cursor_image::normalize(c, false);
    f->shape_changed = 1;
    if (lnx()) TARQ_LOG(driver_log, "updating cursor: %1% x %2%", w, h);
}

void linux_driver_base::reconfigure() {
    TARQ_CHECK_ON(executor);
    // The old monitors and rectangle are copied first because the refresh and the selection below
    // overwrite them, and both comparisons further down need them.
    const std::vector<monitor_info> old_monitors = conf.monitors;
    const vask::Rect old_rect = capture_rect;
    conf.refresh();

    // A negative size marks the rectangle as not found, so a name that matches no monitor can be
    // told after the loop.
    capture_rect.w = capture_rect.h = -1;
    for (const monitor_info& m : conf.monitors)
        if (m.name == selected_name) {
            capture_rect = m.rect;
            break;
        }
    if (!vask::rect_valid(capture_rect)) {
        // The fallback is lasting: once the chosen monitor is gone its name is forgotten, and its
        // return does not select it again.
        selected_name.clear();
        capture_rect = conf.bounds;
    }
    if (capture_rect.w > max_frame_side || capture_rect.h > max_frame_side) {
        TARQ_LOG(driver_log, "capture area too large: %1% x %2%", capture_rect.w, capture_rect.h);
        // The upper left part is kept: an area of 20000 x 1080 is captured as 16384 x 1080.
        capture_rect.w = std::min(capture_rect.w, max_frame_side);
        capture_rect.h = std::min(capture_rect.h, max_frame_side);
    }

    const bool rect_changed = capture_rect != old_rect;
    if (rect_changed) {
        // Drops this reference before the new frame is made, so the driver itself does not hold
        // two frames at once. A changed position alone, at the same size, also leads here.
        frame.reset();
        // Its buffers go into the image's shared memory in update_rgns, or
        // are made after it.
        frame = tarq::make_refc<linux_desktop_frame>(capture_rect, vask::PixelFormat(),
                                                     linux_desktop_frame::buffers::deferred);
        cursor_serial = 0; // the new frame has no cursor yet
    }

    if (flags::improve_linux2.enabled()) {
        const bool monitors_changed = !same_monitors(old_monitors, conf.monitors);
        if (rect_changed || monitors_changed) stop();
        if (frame) {
            if (monitors_changed) frame->clear();
            // The selection must be complete before set_monitors, which marks each record the
            // selection meets; that is why the records go in with a selected byte of 0.
            frame->selection.clear();
            vask::monitor_layout layout;
            for (const monitor_info& m : conf.monitors) {
                layout.monitors.push_back({m.rect, 0});
                layout.names.push_back(m.name);
                if (selected_name.empty() || selected_name == m.name)
                    frame->selection.add_rect(m.rect);
            }
            frame->set_monitors(std::move(layout));
        }
    }
    update_rgns();
    if (frame) frame->make_buffers();
}

} // namespace vask_linux
