#include "linux/alloc_desktop_driver.h"

#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "linux/flags.h"
#include "linux/linux_wayland_driver.h"
#include "linux/linux_x11_driver.h"
#include "linux/wayland_active.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx driver_log("linux_driver");

// No fallback to X11: on Wayland the X server shows only X clients.
tarq::refc_obj<vask::desktop_driver> alloc_wayland_driver(const tarq::executor_pair& executor) {
    TARQ_LOG(driver_log, "using wayland driver");
    auto driver = tarq::make_refc<linux_wayland_driver>(executor);
    if (driver->streaming) return driver;
    TARQ_LOG(driver_log, "creating of wayland driver failed");
    tarq::raise_error_in("alloc_desktop_driver");
}

} // namespace

tarq::refc_obj<vask::desktop_driver> alloc_desktop_driver(const tarq::executor_pair& executor) {
    if (flags::wayland_streaming.enabled() && wayland_active())
        return alloc_wayland_driver(executor);
    TARQ_LOG(driver_log, "using X11 driver");
    auto driver = tarq::make_refc<linux_x11_driver>(executor);
    if (flags::improve_linux.enabled() && (!driver->conf.display || driver->conf.monitors.empty()))
        tarq::raise_error_in("alloc_desktop_driver");
    // Pixels of an unknown layout would be captured as garbage.
    if (driver->format_refused) tarq::raise_error_in("alloc_desktop_driver");
    return driver;
}

} // namespace vask_linux
