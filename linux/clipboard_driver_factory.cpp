/*
 * Picks the clipboard driver by feature flag, and clears the clipboard through a driver made just
 * for that call.
 */
#include "linux/clipboard_driver_factory.h"

#include "linux/flags.h"
#include "linux/lnx_clip_impl.h"
#include "linux/lnx_clip_wrap.h"
#include "linux/x11_clipboard.h"

namespace vask_linux {

tarq::refc_obj<vask::clipboard_driver> alloc_clipboard_driver() {
    if (!flags::reimplemented_clipboard.enabled()) return lnx_clip_impl::create();
    return tarq::refc_obj<vask::clipboard_driver>(
        new lnx_clip_wrap(tarq::make_refc<x11_clipboard>()));
}

} // namespace vask_linux

namespace vask {

void clear_clipboard() {
    // A null driver skips the call, so without an X server the older driver makes this a no-op.
    if (tarq::refc_obj<clipboard_driver> driver = vask_linux::alloc_clipboard_driver())
        driver->set(std::string());
}

} // namespace vask
