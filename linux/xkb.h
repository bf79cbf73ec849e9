// vask_linux::xkb: the keyboard handler that reads the server's keymap through
// XKB, finds a keycode and modifier state that give the wanted keysym, moves
// Shift and AltGr as needed and injects with XTest (or the Wayland streamer).
// A keysym that no key gives is typed through a spare keycode, mapped for it.
// Owns its X connection; `key` is called from one thread only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "linux/keyboard_handler.h"

struct _XDisplay;
struct _XkbDesc;

namespace vask_linux {

class xkb final : public linux_keyboard_handler {
  public:
    // With a streamer, keys go there and the handler holds it for its life.
    explicit xkb(XDG::IXDGStreamer* streamer = nullptr);
    ~xkb() override;
    xkb(const xkb&) = delete;
    xkb& operator=(const xkb&) = delete;

    // Connects to the default display; without one every key is ignored.
    void open();
    void key(bool down, uint32_t kind, uint32_t key) override;

  private:
    struct modifier_key {
        uint64_t keysym;
        uint32_t mask;
        uint8_t keycode;
    };
    struct restore_op {
        bool down;
        modifier_key key;
    };

    void close();
    void key_event(uint64_t keysym, bool down, bool click);
    void press(uint64_t keysym, bool click);
    bool load_keyboard(uint32_t& state);
    uint32_t scan_modifiers(uint32_t state);
    uint8_t find_key(uint64_t keysym, uint32_t state) const;
    void choose_spare_keycode();
    void remap_spare_keycode(uint8_t keycode, uint64_t keysym);
    void process_events();
    void inject_key(uint8_t keycode, bool down);
    void inject_modifier(bool down, const modifier_key& key);
    void release_all();

    _XkbDesc* desc_ = nullptr;
    _XDisplay* display_ = nullptr;
    std::map<uint8_t, uint64_t> pressed_keys_;
    XDG::IXDGStreamer* streamer_ = nullptr;
    int xkb_event_base_ = 0;
    uint8_t shift_l_keycode_ = 0;
    uint8_t shift_r_keycode_ = 0;
    uint8_t altgr_keycode_ = 0;
    uint64_t altgr_keysym_ = 0;
    uint32_t altgr_mask_ = 0;
    int32_t spare_keycode_ = 0; // 0: not chosen yet, -1: the keymap has none
    bool remap_allowed_ = true;
};

} // namespace vask_linux
