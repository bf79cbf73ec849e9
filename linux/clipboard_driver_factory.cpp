#include "linux/clipboard_driver_factory.h"

#include "flags/static_item.h"
#include "linux/lnx_clip_impl.h"
#include "linux/lnx_clip_wrap.h"
#include "linux/x11_clipboard.h"

namespace vask_linux {

namespace {

const flag::static_item reimplemented("2019-12-14 LIB-1064 reimplement linux clipboard driver",
                                      false);

} // namespace

tarq::refc_obj<vask::clipboard_driver> alloc_clipboard_driver() {
    if (!reimplemented.enabled()) return lnx_clip_impl::create();
    return tarq::refc_obj<vask::clipboard_driver>(
        new lnx_clip_wrap(tarq::make_refc<x11_clipboard>()));
}

} // namespace vask_linux

namespace vask {

void clear_clipboard() {
    if (tarq::refc_obj<clipboard_driver> driver = vask_linux::alloc_clipboard_driver())
        driver->set(std::string());
}

} // namespace vask
