// alloc_desktop_driver: the Linux capture driver for this desktop, Wayland
// (through the streamer) or X11.
#pragma once

#include "codec/server/desktop_driver.h"
#include "foundation/base/refcount.h"
#include "foundation/task/executor.h"

namespace vask_linux {

// Throws ":Error in 'alloc_desktop_driver'" when no usable driver can be made.
tarq::refc_obj<vask::desktop_driver> alloc_desktop_driver(const tarq::executor_pair& executor);

} // namespace vask_linux
