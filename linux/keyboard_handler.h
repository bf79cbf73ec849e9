// vask_linux::linux_keyboard_handler: types the viewer's key events on the
// local X display. A capture driver makes one at construction and calls `key`
// from its own (the encoder's) thread only.
#pragma once

#include <cstdint>

#include "codec/common/key_kinds.h"
#include "foundation/base/refcount.h"

namespace XDG {
class IXDGStreamer;
}

namespace vask_linux {

class desktop_conf;

// The `kind` argument of `key`: the key event's own kinds.
using vask::key_kind_keysym;
using vask::key_kind_unicode;

class linux_keyboard_handler : public tarq::refc_obj_class {
  public:
    // Other kinds are ignored.
    virtual void key(bool down, uint32_t kind, uint32_t key) = 0;
    virtual void reload_keymap() {}
};

// Chooses the implementation by the feature flags; every handler works on an
// X connection of its own, so `conf` only stands for the display the driver uses.
tarq::refc_obj<linux_keyboard_handler> alloc_keyboard_handler(desktop_conf& conf);

// Reads the keymap through its own X connection but sends the keys to
// `streamer`, on which it keeps a hold for its life.
tarq::refc_obj<linux_keyboard_handler> alloc_wayland_keyboard_handler(XDG::IXDGStreamer* streamer);

} // namespace vask_linux
