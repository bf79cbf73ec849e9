/*
 * Makes no driver itself: it passes the codec's setters the desktop, clipboard and whiteboard
 * functions that can make one later.
 */
#include "linux/platform.h"

#include "codec/server/encoder.h"
#include "linux/alloc_desktop_driver.h"
#include "linux/clipboard_driver_factory.h"
#include "linux/whiteboard_ref.h"

namespace vask_linux {

void install_drivers() {
    vask::set_desktop_driver_factory(alloc_desktop_driver);
    vask::set_clipboard_driver_factory(alloc_clipboard_driver);
    vask::set_whiteboard_driver_factory(vask::alloc_whiteboard_driver);
}

} // namespace vask_linux
