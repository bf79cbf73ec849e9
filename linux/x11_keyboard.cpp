/*
 * Blocks a dedicated thread on the X connection and a pipe, and turns MappingNotify events into a
 * counter and a callback. Once the constructor has set that thread going, it alone uses display_
 * until the destructor has posted the stop byte and joined it.
 */
#include "linux/x11_keyboard.h"
#include "linux/x_io_error.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cerrno>

#include "codec/common/debug.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx watcher_log("x11_keyboard");
constexpr char stop_byte = 'X';
// No event carries this serial, so the first MappingNotify always counts.
constexpr unsigned long no_serial = 0xFFFFFFFFFFFFFFBEul;

Display* open_keyboard_display() {
    Display* display = vask_linux::open_display();
    if (!display) throw tarq::exception::error_from_errno("x11_keyboard", "XOpenDisplay");
    return display;
}

} // namespace

x11_keyboard::x11_keyboard(std::function<void()> on_update)
    : pipe_("x11_keyboard"), display_(open_keyboard_display()), last_serial_(no_serial),
      on_update_(std::move(on_update)) {
    // Xlib turns the server's XKB keymap changes into MappingNotify events
    // only once it holds the keymap, which a first lookup makes it load.
    XKeysymToKeycode(display_, XK_Shift_L);
    try {
        thread_.detach();
    } catch (...) {
        // The destructor does not run after a throw here, so the connection is closed by hand.
        vask_linux::close_display(display_);
        throw;
    }
}

x11_keyboard::~x11_keyboard() {
    pipe_.post(stop_byte);
    // Joined before the connection is closed, since the thread may still be reading from it.
    thread_.join();
    vask_linux::close_display(display_);
}

void x11_keyboard::run() {
    TARQ_LOG(watcher_log, "in");
    // The constructor's key lookup may already have queued events in Xlib, which the wait on the
    // descriptor would not report.
    handle_events();
    for (;;) {
        bool x_ready = false, stop = false;
        if (!pipe_.wait(ConnectionNumber(display_), -1, x_ready, stop)) {
            TARQ_LOG(watcher_log, "error: %1%", errno);
            continue;
        }
        if (x_ready) handle_events();
        if (stop && pipe_.take().find(stop_byte) != std::string::npos) {
            TARQ_LOG(watcher_log, "done");
            return;
        }
    }
}

void x11_keyboard::handle_events() {
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != MappingNotify) continue;
        if (vask::debug_on(vask::debug_lnx)) TARQ_LOG(watcher_log, "received MappingNotify");
        // Events that share a serial count once: serials 7, 7, 9 give two updates.
        if (event.xmapping.serial == last_serial_) continue;
        last_serial_ = event.xmapping.serial;
        if (vask::debug_on(vask::debug_lnx))
            TARQ_LOG(watcher_log, "triggering update: %1%", updates_.load() + 1);
        XRefreshKeyboardMapping(&event.xmapping);
        updates_.fetch_add(1);
        if (on_update_) on_update_();
    }
}

} // namespace vask_linux
