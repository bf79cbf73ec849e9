// The older keyboard handlers, on the core keyboard mapping: a keysym's
// keycode and level come from a table built with XGetKeyboardMapping, and the
// level says whether Shift or Mode_switch must be down. keyboard_handler is
// the part both share; they differ in when they rebuild the table.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "linux/keyboard_handler.h"

struct _XDisplay;

namespace vask_linux {

// With the flag "2019-12-14 LIB-1064 reimplement linux keyboard driver" on a
// keyboard_handler_imp, else a deprecated_keyboard_handler_imp. Both open
// their own connections.
tarq::refc_obj<linux_keyboard_handler> alloc_legacy_keyboard_handler(desktop_conf& conf);
tarq::refc_obj<linux_keyboard_handler> alloc_keyboard_handler_imp();
tarq::refc_obj<linux_keyboard_handler> alloc_deprecated_keyboard_handler_imp();

class keyboard_handler {
  protected:
    // Opens a connection of its own to the default display (null when none),
    // used by the thread that types only; closing lets go of held keys.
    keyboard_handler();
    ~keyboard_handler();
    keyboard_handler(const keyboard_handler&) = delete;
    keyboard_handler& operator=(const keyboard_handler&) = delete;

    _XDisplay* display() const { return display_; }
    void keyboard_init();
    // One key event of any kind, flushed.
    void dispatch(bool down, uint32_t kind, uint32_t key);
    // Lets go of every key this handler still holds down.
    void release_held();

  private:
    void keyboard(bool down, uint64_t keysym, bool click);
    void keyboard_tweak_modifiers(int level, bool down);
    void keyboard_wrapper(uint8_t keycode, bool down);

    std::map<uint64_t, uint16_t> level_of_;
    std::map<uint64_t, uint8_t> keycode_of_;
    uint8_t shift_l_keycode_ = 0;
    uint8_t shift_r_keycode_ = 0;
    uint8_t mode_switch_keycode_ = 0;
    uint16_t modifier_state_ = 0; // bit 0 Shift_L held, bit 1 Shift_R; both: Mode_switch
    std::set<uint8_t> held_;      // keycodes pressed and not yet released
    _XDisplay* display_;
};

} // namespace vask_linux
