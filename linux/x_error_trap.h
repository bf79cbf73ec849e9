// vask_linux::x_error_trap: catches the X protocol errors of the requests one
// connection makes while the trap lives, instead of Xlib's default handler,
// which ends the process (here the host). Errors of other connections, or of
// requests sent before the trap, go on to the handler that was installed
// before. Traps nest and may live on several threads at once.
#pragma once

#include <X11/Xlib.h>

namespace vask_linux {

class x_error_trap {
  public:
    explicit x_error_trap(Display* display);
    ~x_error_trap();
    x_error_trap(const x_error_trap&) = delete;
    x_error_trap& operator=(const x_error_trap&) = delete;

    // Waits until the server has handled every request sent so far and
    // answers whether one of the trapped ones failed.
    bool failed();
    // The same without the wait, once the newest request sent was one whose
    // reply Xlib waited for: the server answers in order, so every error of
    // the requests before it, and its own, came in before that reply.
    bool failed_by_reply();
    // The first error caught (0 when none), and its request's major opcode.
    int error_code() const { return error_code_; }
    int request_code() const { return request_code_; }

  private:
    friend int trap_handler(Display*, XErrorEvent*);

    Display* display_;
    unsigned long first_serial_;
    // The newest request the last failed() waited for; nothing to wait
    // for at the end while no request came after it.
    unsigned long synced_serial_ = 0;
    int error_code_ = 0;
    int request_code_ = 0;
};

} // namespace vask_linux
