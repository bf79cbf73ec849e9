// vask::input_proxy: the viewing codec's input side as the host view's input
// proxies call it. Key kinds: 0 X11 keysym, 1 Unicode code point.
#pragma once

#include <cstdint>

#include "codec/rect.h"
#include "foundation/refcount.h"

namespace vask {

class input_proxy : public virtual tarq::refc_obj_class {
public:
    virtual void visible(bool on) = 0;
    virtual void focus(bool focused) = 0;
    virtual void pointer(const Point& p, uint32_t buttons) = 0;
    virtual void key(uint32_t kind, uint32_t down, uint32_t key) = 0;
    virtual void layout_changed(uint8_t) {}
    virtual bool unicode_keys() { return true; }
    virtual void shortcut(uint32_t& value) = 0;
};

} // namespace vask
