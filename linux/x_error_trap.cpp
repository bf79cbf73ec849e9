#include "linux/x_error_trap.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vask_linux {

namespace {

// The live traps, newest last, and the handler that was current before the
// first of them. Xlib calls the handler with the connection's lock held; the
// registry lock is always taken after it there, and never held while Xlib
// locks a connection.
std::mutex registry_lock;
std::vector<x_error_trap*> traps;
XErrorHandler previous_handler = nullptr;

} // namespace

int trap_handler(Display* display, XErrorEvent* event) {
    XErrorHandler chain = nullptr;
    {
        std::lock_guard guard(registry_lock);
        for (auto it = traps.rbegin(); it != traps.rend(); ++it) {
            x_error_trap* trap = *it;
            if (trap->display_ != display || event->serial < trap->first_serial_) continue;
            if (trap->error_code_ == 0) {
                trap->error_code_ = event->error_code;
                trap->request_code_ = event->request_code;
            }
            return 0;
        }
        chain = previous_handler;
    }
    return chain ? chain(display, event) : 0;
}

x_error_trap::x_error_trap(Display* display)
    : display_(display), first_serial_(NextRequest(display)) {
    std::lock_guard guard(registry_lock);
    if (traps.empty()) previous_handler = XSetErrorHandler(trap_handler);
    traps.push_back(this);
}

x_error_trap::~x_error_trap() {
    // Errors of the trapped requests may still be on their way.
    if (NextRequest(display_) - 1 != synced_serial_) XSync(display_, False);
    std::lock_guard guard(registry_lock);
    traps.erase(std::find(traps.begin(), traps.end(), this));
    if (!traps.empty()) return;
    // Someone may have installed a handler of their own meanwhile: keep it.
    const XErrorHandler current = XSetErrorHandler(previous_handler);
    if (current != trap_handler) XSetErrorHandler(current);
    previous_handler = nullptr;
}

bool x_error_trap::failed() {
    XSync(display_, False);
    return failed_by_reply();
}

bool x_error_trap::failed_by_reply() {
    synced_serial_ = NextRequest(display_) - 1;
    std::lock_guard guard(registry_lock);
    return error_code_ != 0;
}

} // namespace vask_linux
