// The host's view input: the interface through which the host hands the
// viewer window's pointer, key, visibility and focus events to a plug-in.
// Slots are in the fixed order the host expects.
#pragma once

#include <cstdint>

#include "foundation/abi/abi_geometry.h"
#include "foundation/base/refcount.h"

namespace tarq_abi {

// Slots 0 add_ref, 1 release (the root), then 2 to 7 below.
class input_event_ifc : public refc_obj_class {
  public:
    virtual uint32_t version() = 0; // 2
    // One pointer event in remote-desktop pixels, RFB button mask.
    virtual void pointer(const Point* position, uint32_t buttons) = 0; // 3
    // flags = kind * 2 + down; kind 0 keysym, 1 Unicode code point.
    virtual void key(uint32_t key, uint32_t flags) = 0; // 4
    virtual void visible(bool on) = 0;                  // 5
    virtual void focus(bool on) = 0;                    // 6
    // The codec side is gone: later events go nowhere.
    virtual void detach() = 0; // 7

  protected:
    ~input_event_ifc() = default;
};

} // namespace tarq_abi
