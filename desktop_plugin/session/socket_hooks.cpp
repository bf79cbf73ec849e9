// Steps of the desktop socket whose subsystems come later: restart and
// resume, administrative mode through the daemon. Each only logs for now.
#include "desktop_plugin/session/desktop_socket.h"
#include "foundation/io/netbuf.h"
#include "foundation/log/log.h"

namespace {

constexpr tarq::log_ctx desktop_log("desktop");

} // namespace

void desktop_socket::enable_restart(bool on) {
    TARQ_LOG(desktop_log, "restart and resume %1%: not available", on ? "on" : "off");
}

void desktop_socket::install_admin_service(netbuf&) {
    TARQ_LOG(desktop_log, "administrative mode: not available");
}
