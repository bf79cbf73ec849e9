// The Linux clipboard drivers and the factory that picks one.
#pragma once

#include "codec/common/clipboard_driver.h"
#include "foundation/base/refcount.h"

namespace vask_linux {

// The X selection clipboard driver: the newer x11_clipboard front, or the
// older cut-buffer driver by the feature flag. The newer one throws when it
// cannot be made; the older one answers null when there is no X server.
tarq::refc_obj<vask::clipboard_driver> alloc_clipboard_driver();

} // namespace vask_linux

namespace vask {

// Empties the local clipboard for other clients: CLIPBOARD, and PRIMARY too
// with the newer driver.
void clear_clipboard();

} // namespace vask
