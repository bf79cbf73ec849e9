// vask::whiteboard_driver: the overlay on which the viewer's marks are drawn
// (remote) or the local user's own marks are kept (local). A platform
// implements it; the encoder calls it on its own thread and skips every call
// while a driver is absent.
#pragma once

#include <cstdint>
#include <string>

#include "codec/common/rect.h"
#include "foundation/base/refcount.h"

namespace vask {

// The image shown as the viewer's marker.
class whiteboard_pointer : public tarq::refc_obj_class {
  public:
    explicit whiteboard_pointer(std::string file) : path(std::move(file)) {}
    std::string path;
};

class whiteboard_driver : public tarq::refc_obj_class {
  public:
    // Button mask 0x40 at (0, 0) clears the canvas.
    virtual void pointer_event(uint8_t buttons, const Point& pos) = 0;
    virtual bool is_supported() = 0;
    // The capture rectangle the canvas covers.
    virtual void location(const Rect& rect) = 0;
    virtual void set_timeout(int32_t seconds) = 0;
    virtual void set_pointer(const tarq::refc_obj<whiteboard_pointer>& pointer) = 0;
    virtual void display_changed() = 0;
    virtual void set_local_tool(uint8_t buttons) = 0;
    virtual void stop() = 0;
};

} // namespace vask
