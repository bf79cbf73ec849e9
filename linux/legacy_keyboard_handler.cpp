/*
 * Turns key events into XTest presses and releases on an X connection of its own. keyboard_init
 * reads the keymap into two maps, keysym to keycode and keysym to level, and is run again when the
 * keymap changes. dispatch reduces an event to a keysym, keyboard finds its key and puts the
 * needed modifier changes around the press, and keyboard_wrapper sends each key and records it in
 * held_. modifier_state_ follows the modifiers the viewer holds, not the temporary changes. The
 * methods that send keys expect an open display.
 */
#include "linux/legacy_keyboard_handler.h"
#include "linux/x_io_error.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "codec/common/debug.h"
#include "codec/common/text.h"
#include "foundation/log/log.h"
#include "linux/unicode_keysym_table.h"
#include "linux/x_error_trap.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx keyboard_log("keyboard");
// Typed keys never reach the log; their place in a line shows this instead.
constexpr const char* hidden = "-";
// A keysym no key carries, for a character without one.
constexpr uint64_t no_keysym = ~uint64_t{0};

constexpr uint16_t shift_l_bit = 0x1;
constexpr uint16_t shift_r_bit = 0x2;
constexpr uint16_t shift_bits = shift_l_bit | shift_r_bit;
// A level is the column of a keysym in its key's row, read as two bits: 0 plain, 1 Shift, 2
// Mode_switch, 3 both.
constexpr int level_shift = 0x1;
constexpr int level_mode_switch = 0x2;
// Shift and Mode_switch reach the first four positions of a row; the further
// ones need modifiers (such as ISO_Level3_Shift) that this handler never sets.
constexpr int reachable_levels = 4;

bool lnx_debug() {
    return vask::debug_on(vask::debug_lnx);
}

// Mapping changes queued on this connection, so that XKeysymToKeycode
// answers from the current keymap.
void refresh_mapping(Display* display) {
    // The count is checked first because XNextEvent would block on an empty queue. Events other
    // than MappingNotify are dropped.
    while (XEventsQueued(display, QueuedAfterReading) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
}

} // namespace

keyboard_handler::keyboard_handler() : display_(vask_linux::open_display()) {}

keyboard_handler::~keyboard_handler() {
    if (!display_) return;
    // Has to come before the close, while releases can still be sent.
    release_held();
    vask_linux::close_display(display_);
}

void keyboard_handler::keyboard_init() {
    TARQ_LOG(keyboard_log, "initializing keymap");
    x_error_trap trap(display_);
    int min_keycode = 0, max_keycode = 0, per_keycode = 0;
    XDisplayKeycodes(display_, &min_keycode, &max_keycode);
    level_of_.clear();
    keycode_of_.clear();
    KeySym* map = max_keycode >= min_keycode
                      ? XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode),
                                            max_keycode - min_keycode + 1, &per_keycode)
                      : nullptr;
    // The rows came from the server, but XKeysymToKeycode uses Xlib's cached keymap. Without this
    // step the test in the loop could compare a new row with the old map.
    refresh_mapping(display_);
    if (lnx_debug())
        TARQ_LOG(keyboard_log, "minkey=%1%, maxkey=%2%, syms_per_keycode=%3%", min_keycode,
                 max_keycode, per_keycode);
    // A null map leaves both tables empty; keys then go through the direct lookup in keyboard().
    for (int k = min_keycode; map && k <= max_keycode; ++k) {
        for (int i = 0; i < per_keycode; ++i) {
            const KeySym s = map[(k - min_keycode) * per_keycode + i];
            // A keysym may sit on several keys; only the key Xlib itself picks is kept, so keycode
            // and level come from the same row.
            if (s == NoSymbol || XKeysymToKeycode(display_, s) != k) continue;
            keycode_of_[s] = static_cast<uint8_t>(k);
            // emplace keeps the first, lowest level. In a row a, A, a, A the keysym a stays at 0
            // and A at 1.
            level_of_.emplace(s, static_cast<uint16_t>(i));
        }
    }
    shift_l_keycode_ = XKeysymToKeycode(display_, XK_Shift_L);
    shift_r_keycode_ = XKeysymToKeycode(display_, XK_Shift_R);
    mode_switch_keycode_ = XKeysymToKeycode(display_, XK_Mode_switch);
    if (lnx_debug())
        TARQ_LOG(keyboard_log, "leftShift=0x%1%, rightShift=0x%2%, altGr=0x%3%",
                 vask::to_hex_string(shift_l_keycode_), vask::to_hex_string(shift_r_keycode_),
                 vask::to_hex_string(mode_switch_keycode_));
    if (map) XFree(map);
}

void keyboard_handler::dispatch(bool down, uint32_t kind, uint32_t key) {
    if (vask::debug_on(vask::debug_encoder_out_kbd))
        TARQ_LOG(keyboard_log, "received key: %1% %2% type: %3%", hidden, down ? "down" : "up",
                 kind);
    x_error_trap trap(display_);
    if (kind == key_kind_keysym) {
        keyboard(down, key, false);
    } else if (kind == key_kind_unicode) {
        // The whole code point is looked up: cutting one above U+FFFF to 16
        // bits would type an unrelated character.
        const uint32_t keysym = keysym_for_code_point(key);
        if (lnx_debug())
            TARQ_LOG(keyboard_log, "looking for %1% (%2%), %3%", hidden, hidden, hidden);
        // A character is typed as a full click, whatever down says. One without a keysym becomes
        // no_keysym, which ends in keycode 0 and sends nothing.
        keyboard(true, keysym != 0 ? keysym : no_keysym, true);
    }
    XFlush(display_);
}

void keyboard_handler::release_held() {
    x_error_trap trap(display_);
    // Iterates over a copy, because keyboard_wrapper erases from held_.
    for (uint8_t keycode : std::set<uint8_t>(held_))
        keyboard_wrapper(keycode, false);
    modifier_state_ = 0;
}

void keyboard_handler::keyboard(bool down, uint64_t keysym, bool click) {
    // Kept to notice, at the end, that this event let go of the last modifier.
    const uint16_t start_state = modifier_state_;
    auto track = [&](uint16_t bits) {
        modifier_state_ = down ? (modifier_state_ | bits) : (modifier_state_ & ~bits);
    };
    if (keysym == XK_Shift_L) track(shift_l_bit);
    if (keysym == XK_Shift_R) track(shift_r_bit);
    // Mode_switch has no bit of its own: it sets both Shift bits, and the pair is read as
    // Mode_switch.
    if (keysym == XK_Mode_switch) track(shift_bits);
    if (lnx_debug())
        TARQ_LOG(keyboard_log,
                 "keyboard: %6%press=%1%, keySym=0x%2% (%3%, code:%5%), ModState=0x%4%", down,
                 hidden, hidden, vask::to_hex_string(modifier_state_), hidden, click ? "(de)" : "");

    const auto known = keycode_of_.find(keysym);
    if (known != keycode_of_.end() && level_of_[keysym] >= reachable_levels) {
        // Pressing its key without the modifier would type another character.
        TARQ_LOG(keyboard_log, "unmapped symbol 0x%1%(%2%)", hidden, hidden);
    } else if (known == keycode_of_.end()) {
        // The table lacks this keysym, so Xlib is asked directly. A key found this way is pressed
        // without adjusting modifiers, as its level is unknown.
        const KeyCode keycode = keysym == no_keysym ? 0 : XKeysymToKeycode(display_, keysym);
        TARQ_LOG(keyboard_log, "unmapped symbol 0x%1%(%2%)", hidden, hidden);
        if (keycode != 0) {
            keyboard_wrapper(keycode, down);
            if (click) keyboard_wrapper(keycode, false);
        }
    } else {
        const int level = level_of_[keysym];
        const bool modifier =
            keysym == XK_Shift_L || keysym == XK_Shift_R || keysym == XK_Mode_switch;
        // Level 0 too: a Shift the viewer holds must be let go for it.
        const bool apply = down && !modifier && (level != 0 || modifier_state_ != 0);
        if (apply) {
            if (lnx_debug()) TARQ_LOG(keyboard_log, "applying modifiers %1%", level);
            keyboard_tweak_modifiers(level, true);
        }
        // Typing A (level 1) with nothing held sends Shift_L down, key down, Shift_L up. Typing a
        // (level 0) while the viewer holds Shift_L sends Shift_L up, key down, Shift_L down.
        keyboard_wrapper(known->second, down);
        if (click) keyboard_wrapper(known->second, false);
        if (apply) keyboard_tweak_modifiers(level, false);
    }

    // Once no modifier is tracked, all three keys are released, so none stays down on the server.
    if (start_state != 0 && modifier_state_ == 0) {
        for (uint8_t keycode : {mode_switch_keycode_, shift_l_keycode_, shift_r_keycode_})
            if (keycode != 0) keyboard_wrapper(keycode, false);
    }
}

// down: puts the modifiers into the state the level needs; !down: back.
void keyboard_handler::keyboard_tweak_modifiers(int level, bool down) {
    if (lnx_debug())
        TARQ_LOG(keyboard_log, "tweakModifiers: 0x%1% %2%",
                 vask::to_hex_string(static_cast<uint32_t>(level)), down);
    if (level < 0) return;
    const bool shift = (level & level_shift) != 0;
    const bool mode = (level & level_mode_switch) != 0;
    // modifier_state_ is not changed here, so the call with down false takes the same branches and
    // reverses each key. !down marks a modifier the viewer holds: lifted before the press, pressed
    // again after it.
    if ((modifier_state_ & shift_bits) == 0) {
        if (shift) keyboard_wrapper(shift_l_keycode_, down);
    } else if (!shift) {
        if (modifier_state_ & shift_l_bit) keyboard_wrapper(shift_l_keycode_, !down);
        if (modifier_state_ & shift_r_bit) keyboard_wrapper(shift_r_keycode_, !down);
    }
    if ((modifier_state_ & shift_bits) == shift_bits) {
        if (!mode) keyboard_wrapper(mode_switch_keycode_, !down);
    } else if (mode) {
        keyboard_wrapper(mode_switch_keycode_, down);
    }
    if (lnx_debug())
        TARQ_LOG(keyboard_log, "modifierState: 0x%1%", vask::to_hex_string(modifier_state_));
}

void keyboard_handler::keyboard_wrapper(uint8_t keycode, bool down) {
    if (lnx_debug())
        TARQ_LOG(keyboard_log, "%4%ey%1% keycode=0x%2% keysym=0x%3%, ", down ? "press" : "release",
                 hidden, hidden, "K");
    // A keymap without Shift or Mode_switch yields keycode 0, so callers may pass it unchecked.
    if (keycode == 0) return;
    XTestFakeKeyEvent(display_, keycode, down ? True : False, 0);
    if (down)
        held_.insert(keycode);
    else
        held_.erase(keycode);
}

} // namespace vask_linux
