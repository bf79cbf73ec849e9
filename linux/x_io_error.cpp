#include "linux/x_io_error.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "foundation/log/log.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx x_log("x_connection");

// Never destroyed: driver threads may close their connections during exit.
std::mutex& lost_lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::set<Display*>& lost() {
    static auto* s = new std::set<Display*>;
    return *s;
}

// Called by Xlib after its I/O error handler; returning keeps the process,
// and Xlib fails every later call on the connection.
void on_io_error_exit(Display* display, void*) {
    {
        std::lock_guard<std::mutex> g(lost_lock());
        if (!lost().insert(display).second) return;
    }
    TARQ_LOG(x_log, "X server connection lost");
}

// Xlib's default handler ends the process itself; this one only returns,
// so that the connection's exit handler decides.
int on_io_error(Display*) {
    return 0;
}

} // namespace

void guard_display(Display* display) {
    if (!display) return;
    static const bool installed = (XSetIOErrorHandler(on_io_error), true);
    (void)installed;
    XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
}

Display* open_display() {
    Display* display = XOpenDisplay(nullptr);
    guard_display(display);
    return display;
}

bool display_lost(Display* display) {
    std::lock_guard<std::mutex> g(lost_lock());
    return lost().count(display) != 0;
}

void close_display(Display* display) {
    if (!display) return;
    if (display_lost(display)) {
        // Xlib may still count the thread that met the error as its reader, so
        // any further call (XCloseDisplay syncs) can wait for ever: drop only the
        // descriptor. The dead connection's memory stays, reachable from the
        // mark, so its address is never handed out again.
        close(ConnectionNumber(display));
        return;
    }
    XCloseDisplay(display);
}
} // namespace vask_linux
