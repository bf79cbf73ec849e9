// input_proxy_qt: the input proxy that translates the host toolkit's (Qt's)
// key events: modifier keys become keysym presses and releases, a typed
// character a Unicode key when the decoder takes them (else a Latin-1
// keysym), other keys keysyms through the Qt-to-X11 table.
//
// The host's key events arrive on its user-interface thread, the release of
// a detach on the thread that stops the decoder: the proxy lock serialises
// the two over the key maps.
#pragma once

#include <map>

#include "desktop_plugin/input/input_proxy_impl.h"

namespace vask_impl {

class input_proxy_qt : public input_proxy_impl {
  public:
    using input_proxy_impl::input_proxy_impl;

    void key_event_ex(uint32_t type, uint32_t key, uint32_t modifiers, uint32_t character,
                      uint32_t native, uint32_t native_2) override;
    bool supports(uint32_t feature) override;
    void release_all_keys() override;

    void push(uint32_t type, uint32_t key, uint32_t modifiers, uint32_t character, uint32_t native,
              uint32_t native_2);
    void parse_direct_keys(const std::string& text) { direct_keys_.parse(text); }

  private:
    // The keysym to press for a non-modifier key; 0 sends nothing. A Unicode
    // key is sent here, and then the answer is 0.
    uint32_t choose_keysym(uint32_t key, uint32_t modifiers, uint32_t character, bool direct);

    bool modifier_held(uint32_t sym) const {
        const auto it = held_modifiers_.find(sym);
        return it != held_modifiers_.end() && it->second;
    }

    std::map<uint32_t, bool> held_modifiers_;   // keysym -> its press was sent
    std::map<uint32_t, uint32_t> pressed_keys_; // Qt key -> the keysym its press sent
};

} // namespace vask_impl
