#include "linux/x_error_trap.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vask_linux {

namespace {

// The live traps, newest last, and the handler that was current before the
// first of them. Xlib calls the handler with the connection's lock held; the
// lock is always taken after it there, and never held while Xlib locks a
// connection. Never destroyed: a codec thread may still make or end a trap
// while the process exits and its static objects go.
struct registry {
    std::mutex lock;
    std::vector<x_error_trap*> traps;
    XErrorHandler previous_handler = nullptr;
};

registry& the_registry() {
    static registry* const r = new registry;
    return *r;
}

} // namespace

int trap_handler(Display* display, XErrorEvent* event) {
    registry& reg = the_registry();
    XErrorHandler chain = nullptr;
    {
        std::lock_guard guard(reg.lock);
        for (auto it = reg.traps.rbegin(); it != reg.traps.rend(); ++it) {
            x_error_trap* trap = *it;
            if (trap->display_ != display || event->serial < trap->first_serial_) continue;
            if (trap->error_code_ == 0) {
                trap->error_code_ = event->error_code;
                trap->request_code_ = event->request_code;
            }
            return 0;
        }
        chain = reg.previous_handler;
    }
    return chain ? chain(display, event) : 0;
}

x_error_trap::x_error_trap(Display* display)
    : display_(display), first_serial_(NextRequest(display)) {
    registry& reg = the_registry();
    std::lock_guard guard(reg.lock);
    if (reg.traps.empty()) reg.previous_handler = XSetErrorHandler(trap_handler);
    reg.traps.push_back(this);
}

x_error_trap::~x_error_trap() {
    // Errors of the trapped requests may still be on their way.
    if (NextRequest(display_) - 1 != synced_serial_) XSync(display_, False);
    registry& reg = the_registry();
    std::lock_guard guard(reg.lock);
    reg.traps.erase(std::find(reg.traps.begin(), reg.traps.end(), this));
    if (!reg.traps.empty()) return;
    // Someone may have installed a handler of their own meanwhile: keep it.
    const XErrorHandler current = XSetErrorHandler(reg.previous_handler);
    if (current != trap_handler) XSetErrorHandler(current);
    reg.previous_handler = nullptr;
}

bool x_error_trap::failed() {
    XSync(display_, False);
    return failed_by_reply();
}

bool x_error_trap::failed_by_reply() {
    synced_serial_ = NextRequest(display_) - 1;
    std::lock_guard guard(the_registry().lock);
    return error_code_ != 0;
}

} // namespace vask_linux
