// vask::input_proxy: the viewing codec's input side as the host view's input
// proxies call it. Key kinds: 0 X11 keysym, 1 Unicode code point.
// vask::input_event_ifc: the host's whole view-input interface, which an
// input proxy implements; the platform registers the factory that makes one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "codec/common/rect.h"
#include "foundation/abi/input_event.h"
#include "foundation/base/refcount.h"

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

// Slots 8 to 17 after those of tarq_abi::input_event_ifc; 18 and 19 are the
// destructor. Texts and event codes are those of the host's toolkit (Qt).
class input_event_ifc : public tarq_abi::input_event_ifc {
  public:
    virtual void key_event(uint32_t type, uint32_t key, uint32_t modifiers,
                           uint32_t character) = 0;                                 // 8
    virtual void mouse_qt(uint32_t type, const Point* position, int32_t value) = 0; // 9
    virtual void command(uint32_t code) = 0;                                        // 10
    virtual void reserved_11(uintptr_t) {}                                          // 11
    virtual void key_event_ex(uint32_t type, uint32_t key, uint32_t modifiers, uint32_t character,
                              uint32_t native, uint32_t native_2) = 0; // 12
    virtual bool supports(uint32_t feature) = 0;                       // 13
    virtual uint32_t reserved_14() { return 0; }                       // 14
    // The encoder's keyboard flags (bit 0 AltGr fix, bit 1 Asian keyboards).
    virtual void keyboard_flags(int32_t) {} // 15
    virtual void reserved_16(uintptr_t) {}  // 16
    virtual void set_shortcuts(bool monitor_shortcuts, bool shortcuts, const std::string& text_1,
                               const std::string& text_2, const std::string& text_3) = 0; // 17

  protected:
    virtual ~input_event_ifc() = default;
};

// Makes the input proxy of one decoder: target is the decoder, direct_keys
// its direct-keys setting.
using input_proxy_factory = std::function<tarq_abi::ref<input_event_ifc>(
    tarq::refc_obj<input_proxy> target, const std::string& direct_keys)>;
void set_input_proxy_factory(input_proxy_factory factory);

// A new proxy of the registered platform; null when there is none.
tarq_abi::ref<input_event_ifc> alloc_input_proxy(tarq::refc_obj<input_proxy> target,
                                                 const std::string& direct_keys);

} // namespace vask
