// vask_linux::get_image_into: refills an existing ordinary image with a raw
// GetImage request, so a capture without shared memory makes no new image
// per frame.
#pragma once

#include <X11/Xlib.h>

namespace vask_linux {

// Reads the image's width x height at (x, y) of drawable into its data. False
// when there is no image, the request failed or the reply does not fill the
// image exactly; a longer reply is never written past the image. Trap X
// errors around the call (x_error_trap).
bool get_image_into(Display* display, Drawable drawable, XImage* image, int x, int y);

} // namespace vask_linux
