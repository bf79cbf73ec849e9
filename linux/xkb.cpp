/*
 * Turns keysyms and Unicode characters into key presses on the X server, or on a streamer when one
 * was given. After open(), key() leads to key_event(), which handles a release from pressed_keys_
 * alone and sends a press through press(). That reads the keymap and state afresh, searches for a
 * keycode under a few modifier states, moves modifiers to fit, injects the key and moves them
 * back. pressed_keys_ maps each keycode held down here to the keysym it was pressed for; the
 * modifier scan, the releases and close() all depend on it matching what was injected.
 */
#include "linux/xkb.h"
#include "linux/x_io_error.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <utility>

#include "codec/common/debug.h"
#include "codec/common/text.h"
#include "foundation/log/log.h"
#include "linux/unicode_keysym_table.h"
#include "linux/x_error_trap.h"
#include "linux/xdg_streamer.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx keyboard_log("keyboard");
constexpr tarq::log_ctx load_log("load_keyboard");

// Typed keys never reach the log; their place in a line shows this instead.
constexpr const char* hidden = "-";

// XKB packs the group into bits 13 and 14 of a key state, above the eight modifier bits, and
// XkbTranslateKeyCode reads it from there: group 1 with Shift is 0x2001.
constexpr int group_shift = 13;
constexpr unsigned long xkb_events =
    XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;
constexpr unsigned long state_details = XkbModifierStateMask | XkbGroupStateMask;
// Also the size of the array in remap_spare_keycode, which clamps its count to this.
constexpr int max_spare_syms = 8;
// The keycodes of the keymap's virtual modifier keys (LVL3, MDSW, ALT, META,
// SUPR, HYPR): a real key giving the same keysym is preferred to them.
constexpr std::array<int, 6> last_resort_keycodes{92, 203, 204, 205, 206, 207};

bool kbd_debug() {
    return vask::debug_on(vask::debug_encoder_out_kbd);
}

// Names the low eight bits only, without separators, so group bits are left out: 0x2005 gives
// "SHIFTCONTROL".
std::string modifier_names(uint32_t mask) {
    static constexpr const char* names[] = {"SHIFT", "LOCK", "CONTROL", "MOD1",
                                            "MOD2",  "MOD3", "MOD4",    "MOD5"};
    std::string text;
    for (int bit = 0; bit < 8; ++bit)
        if (mask & (1u << bit)) text += names[bit];
    return text;
}

// X keycodes are evdev codes plus this offset.
constexpr uint32_t evdev_offset = 8;

} // namespace

xkb::xkb(XDG::IXDGStreamer* streamer) : streamer_(streamer) {
    if (streamer_) streamer_->hold();
}

// close() comes first because releasing the held keys may still go through the streamer.
xkb::~xkb() {
    close();
    if (streamer_) streamer_->unhold();
}

// Starts with close(), so a second call drops the old connection together with its held keys and
// spare mapping. Without XKB the connection stays open, but no XKB events are selected and the
// event base stays 0.
void xkb::open() {
    close();
    xkb_event_base_ = 0;
    display_ = vask_linux::open_display();
    if (!display_) return;
    int opcode = 0, event_base = 0, error_base = 0, major = 1, minor = 0;
    if (!XkbQueryExtension(display_, &opcode, &event_base, &error_base, &major, &minor)) {
        TARQ_LOG(keyboard_log, "cannot init kbx extension");
        return;
    }
    xkb_event_base_ = event_base;
    x_error_trap trap(display_);
    XkbSelectEvents(display_, XkbUseCoreKbd, xkb_events, xkb_events);
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                          state_details);
}

// The order matters: key releases and the reset of the spare keycode need the connection, and that
// reset also reads desc_, so both come before the frees. The error trap ends with its block,
// before the display it was made for is closed. With nothing open this does no harm, which lets
// open() and the destructor call it freely.
void xkb::close() {
    if (display_) {
        x_error_trap trap(display_);
        // A viewer that goes away mid-press must not leave keys down on the
        // shared desktop.
        if (!pressed_keys_.empty()) {
            TARQ_LOG(keyboard_log, "possible BUG: pressed keys not empty");
            release_all();
        }
        if (spare_keycode_ > 0) remap_spare_keycode(static_cast<uint8_t>(spare_keycode_), NoSymbol);
    }
    pressed_keys_.clear();
    if (desc_) XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
    desc_ = nullptr;
    if (display_) vask_linux::close_display(display_);
    display_ = nullptr;
    spare_keycode_ = 0;
}

// The map is emptied before the first release goes out, so the loop walks its own copy and no key
// stays recorded as held.
void xkb::release_all() {
    for (const auto& [keycode, keysym] : std::exchange(pressed_keys_, {}))
        inject_key(keycode, false);
}

// A keysym arrives as separate press and release calls. A Unicode character is typed as a full
// press and release in one call, so nothing stays recorded for it. The euro needs no table lookup,
// as its keysym 0x20AC equals its code point.
void xkb::key(bool down, uint32_t kind, uint32_t key) {
    if (!display_) return;
    if (kbd_debug())
        TARQ_LOG(keyboard_log, "received key: %1% %2% type: %3%", hidden, down ? "down" : "up",
                 kind);
    if (kind == key_kind_keysym) {
        key_event(key, down, false);
        return;
    }
    if (kind != key_kind_unicode) return;
    // The whole code point is looked up: cutting one above U+FFFF to 16 bits
    // would type an unrelated character.
    const uint32_t keysym = key == XK_EuroSign ? XK_EuroSign : keysym_for_code_point(key);
    if (keysym == 0) {
        TARQ_LOG(keyboard_log, "cannot inject key");
        return;
    }
    if (kbd_debug()) TARQ_LOG(keyboard_log, "substitute with 0x%1%", hidden);
    key_event(keysym, true, true);
}

// Alt_R stands for whatever AltGr keysym the last keymap scan found. A click presses and releases
// at once; without it the key stays down until a call with the same keysym and down = false.
void xkb::key_event(uint64_t keysym, bool down, bool click) {
    x_error_trap trap(display_);
    if (keysym == XK_Alt_R) keysym = altgr_keysym_;
    if (keysym != NoSymbol) {
        if (down) {
            press(keysym, click);
        } else {
            // The release looks up the keycode that was really pressed instead of searching the
            // keymap again, because the layout or the modifiers may have changed since. Without a
            // matching entry nothing is injected.
            auto held = std::find_if(pressed_keys_.begin(), pressed_keys_.end(),
                                     [&](const auto& entry) { return entry.second == keysym; });
            if (held == pressed_keys_.end()) {
                TARQ_LOG(keyboard_log, "release not found %1%", hidden);
            } else {
                const uint8_t keycode = held->first;
                pressed_keys_.erase(held);
                inject_key(keycode, false);
            }
        }
    }
    // The key has been handled by now, so a failure while reading events is logged and goes no
    // further.
    try {
        process_events();
    } catch (...) {
        tarq::log_dropped("keyboard", "the next key reads the X events again");
    }
}

// Waiting events are read first, so that the keymap and state fetched next reflect earlier
// requests, including a remap of the spare keycode made just before a nested call. If the keymap
// cannot be read, the press is dropped.
void xkb::press(uint64_t keysym, bool click) {
    process_events();
    uint32_t state = 0;
    if (!load_keyboard(state)) return;
    const uint32_t working = scan_modifiers(state);

    // Built after scan_modifiers, which sets these keycodes. A keycode of 0 marks a modifier that
    // the keymap lacks, and both loops over this table skip it.
    const modifier_key modifiers[] = {
        {XK_Shift_L, ShiftMask, shift_l_keycode_},
        {XK_Shift_R, ShiftMask, shift_r_keycode_},
        {altgr_keysym_, altgr_mask_, altgr_keycode_},
    };
    // A modifier asked for by itself needs no search: it is pressed and recorded, so later presses
    // count it as held.
    for (const modifier_key& m : modifiers) {
        if (m.keycode == 0 || m.keysym != keysym) continue;
        if (kbd_debug())
            TARQ_LOG(keyboard_log, "inject keyMod down=%1% kc=%2% ks=0x%3%", true, hidden, hidden);
        pressed_keys_[m.keycode] = keysym;
        inject_key(m.keycode, true);
        return;
    }

    if (kbd_debug())
        TARQ_LOG(keyboard_log, "findKey 0x%1%(%2%) state 0x%3%(%4%)", hidden, hidden,
                 vask::to_hex_string(working), modifier_names(working));
    const uint32_t altgr_toggled =
        (working & altgr_mask_) ? (working & ~altgr_mask_) : (working | altgr_mask_);
    // The current state is tried first, so a key that already fits moves no modifier. With nothing
    // held and AltGr on 0x80, the attempts are 0, 0x01, 0x80 and 0x81.
    const uint32_t attempts[] = {working, working ^ ShiftMask, altgr_toggled,
                                 altgr_toggled ^ ShiftMask};
    uint8_t keycode = 0;
    uint32_t target = working;
    for (uint32_t attempt : attempts) {
        keycode = find_key(keysym, attempt);
        if (keycode != 0) {
            target = attempt;
            break;
        }
    }

    if (keycode == 0) {
        // One remap per press: a keysym that the spare key cannot give either
        // (the server refused the mapping) is dropped.
        if (!remap_allowed_) return;
        // The nested key_event runs press() again, which reloads the keymap and should now find
        // the spare keycode. With the flag off, a second miss returns instead of remapping and
        // recursing without end. It is set again on the exception path too, or no later keysym
        // could be remapped.
        remap_allowed_ = false;
        try {
            if (spare_keycode_ == 0) choose_spare_keycode();
            if (spare_keycode_ > 0) {
                remap_spare_keycode(static_cast<uint8_t>(spare_keycode_), keysym);
                key_event(keysym, true, click);
            }
        } catch (...) {
            remap_allowed_ = true;
            throw;
        }
        remap_allowed_ = true;
        return;
    }

    if (kbd_debug())
        TARQ_LOG(keyboard_log, "using: %1% 0x%2% %3%", hidden, vask::to_hex_string(target),
                 modifier_names(target));
    // The viewer's Shift+Tab is meant as such, although Tab alone matched.
    if (keysym == XK_Tab && (working & ShiftMask)) target |= ShiftMask;
    // Only bits that must change are set: Shift held (0x01) and a key found without it (0) give
    // 0x01, so Shift is let go for this key.
    const uint32_t diff = target ^ working;
    if (kbd_debug())
        TARQ_LOG(keyboard_log, "diff mod cur=%1% new=%2% diff=%3%", vask::to_hex_string(working),
                 vask::to_hex_string(target), vask::to_hex_string(diff));

    std::vector<restore_op> restore_list;
    for (const modifier_key& m : modifiers) {
        if (m.keycode == 0 || (m.mask & diff) == 0) continue;
        const bool wanted = (m.mask & target) != 0;
        // Looked up anew in each round because inject_modifier changes the record: when both Shift
        // entries share one keycode, the second finds the work done and skips it.
        const bool held = pressed_keys_.count(m.keycode) != 0;
        if (wanted == held) continue;
        inject_modifier(wanted, m);
        restore_list.push_back({!wanted, m});
    }

    inject_key(keycode, true);
    // A click leaves no record, since its release goes out here.
    if (click) {
        inject_key(keycode, false);
    } else {
        // A second press of a held keysym that now comes from another key:
        // the first key is let go, so nothing stays down unrecorded.
        for (auto it = pressed_keys_.begin(); it != pressed_keys_.end();) {
            if (it->first != keycode && it->second == keysym) {
                TARQ_LOG(keyboard_log, "clean duplicate key");
                const uint8_t stale = it->first;
                it = pressed_keys_.erase(it);
                inject_key(stale, false);
            } else {
                ++it;
            }
        }
        pressed_keys_[keycode] = keysym;
    }

    // The modifiers go back only after the key event, which must reach the server under the target
    // state.
    for (const restore_op& op : restore_list)
        inject_modifier(op.down, op.key);
}

// Frees the previous keymap and fetches a new one, so a layout change takes effect at the next
// press. The state joins base, latched and locked modifiers with the group in the form find_key
// passes on. After false, desc_ may be null or incomplete and must not be searched.
bool xkb::load_keyboard(uint32_t& state) {
    if (desc_) XkbFreeKeyboard(desc_, XkbAllComponentsMask, True);
    desc_ = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
    XkbStateRec rec{};
    if (!desc_ || !desc_->map || !desc_->map->modmap ||
        XkbGetState(display_, XkbUseCoreKbd, &rec) != Success)
        return false;
    state =
        (rec.base_mods | rec.latched_mods | rec.locked_mods) | ((rec.group & 0x3u) << group_shift);
    return true;
}

// Finds the Shift and AltGr keys, and adds the modifiers of the keys we hold
// to the server's state.
uint32_t xkb::scan_modifiers(uint32_t state) {
    shift_l_keycode_ = 0;
    shift_r_keycode_ = 0;
    uint32_t working = state;
    for (int k = desc_->min_key_code; k <= desc_->max_key_code; ++k) {
        const uint32_t m = desc_->map->modmap[k];
        if (m == 0) continue;
        const auto keycode = static_cast<uint8_t>(k);
        // A key held here counts even if the server's state does not show its modifier.
        if (pressed_keys_.count(keycode)) working |= m;
        if (XkbKeyNumGroups(desc_, k) == 0) continue;
        const int levels = XkbKeyGroupWidth(desc_, k, 0);
        for (int level = 0; level < levels; ++level) {
            const KeySym sym = XkbKeySymEntry(desc_, k, level, 0);
            if (m == ShiftMask) {
                if (sym == XK_Shift_L) shift_l_keycode_ = keycode;
                if (sym == XK_Shift_R) shift_r_keycode_ = keycode;
            } else if (sym == XK_ISO_Level3_Shift) {
                altgr_keycode_ = keycode;
                altgr_keysym_ = XK_ISO_Level3_Shift;
                altgr_mask_ = m;
            }
        }
    }
    if (working != state)
        TARQ_LOG(load_log, "possible bug in state 0x%1% != 0x%2%", vask::to_hex_string(working),
                 vask::to_hex_string(state));
    if (kbd_debug())
        TARQ_LOG(load_log, "done 0x%1%(%2%)-%3% altgr=%4% shiftLR=%5%,%6%",
                 vask::to_hex_string(working), modifier_names(working),
                 vask::to_hex_string(altgr_mask_), altgr_keycode_, shift_l_keycode_,
                 shift_r_keycode_);
    // With one Shift key in the keymap, it serves for both; with none, both stay 0.
    if (shift_l_keycode_ == 0) shift_l_keycode_ = shift_r_keycode_;
    if (shift_r_keycode_ == 0) shift_r_keycode_ = shift_l_keycode_;
    return working;
}

// Translates every keycode under the given state and compares the result with the keysym. 0 means
// not found, which is unambiguous because X keycodes start at 8.
uint8_t xkb::find_key(uint64_t keysym, uint32_t state) const {
    if (kbd_debug())
        TARQ_LOG(keyboard_log, " search 0x%1%(%2%) state 0x%3%", hidden, hidden,
                 vask::to_hex_string(state));
    int preferred = 0, last_resort = 0;
    for (int k = desc_->min_key_code; k <= desc_->max_key_code; ++k) {
        unsigned int consumed = 0;
        KeySym sym = NoSymbol;
        XkbTranslateKeyCode(desc_, static_cast<KeyCode>(k), state, &consumed, &sym);
        if (sym == NoSymbol) continue;
        // Where the key's type ignores Caps Lock, the symbol is raised to upper case here, as Xlib
        // does for a real key event: "a" then counts as "A".
        if ((state & LockMask) && !(consumed & LockMask)) {
            KeySym lower = NoSymbol, upper = NoSymbol;
            XConvertCase(sym, &lower, &upper);
            sym = upper;
        }
        if (sym != keysym) continue;
        if (kbd_debug()) TARQ_LOG(keyboard_log, " found: %1% 0x%2%(%3%)", hidden, hidden, hidden);
        const bool virtual_key = std::find(last_resort_keycodes.begin(), last_resort_keycodes.end(),
                                           k) != last_resort_keycodes.end();
        // The last ordinary match wins, while among the virtual keys the first does: matches at
        // 38, 92 and 203 give 38, and 92 and 203 alone give 92.
        if (!virtual_key)
            preferred = k;
        else if (last_resort == 0)
            last_resort = k;
    }
    return static_cast<uint8_t>(preferred ? preferred : last_resort);
}

// Takes the highest keycode without any symbols. The choice is kept until close(), as the key no
// longer looks empty once it is mapped.
void xkb::choose_spare_keycode() {
    for (int k = desc_->max_key_code; k >= desc_->min_key_code; --k) {
        if (XkbKeyNumGroups(desc_, k) == 0) {
            spare_keycode_ = k;
            return;
        }
    }
    spare_keycode_ = -1;
}

// A keysym without case comes back from XConvertCase as both lower and upper, so it fills every
// slot. NoSymbol does the same, which is how close() empties the key again.
void xkb::remap_spare_keycode(uint8_t keycode, uint64_t keysym) {
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(keysym, &lower, &upper);
    const int total = desc_ && desc_->map ? desc_->map->num_syms : max_spare_syms;
    const int n = std::clamp(total, 1, max_spare_syms);
    KeySym syms[max_spare_syms];
    // lower, upper, upper, lower, ...: both levels of every group give the
    // keysym, so the press needs no modifier.
    for (int i = 0; i < n; ++i)
        syms[i] = ((i & 1) != ((i >> 1) & 1)) ? upper : lower;
    if (kbd_debug())
        TARQ_LOG(keyboard_log, "fake keycode %1% => 0x%2%, 0x%3%, 0x%4%", keycode, hidden, hidden,
                 hidden);
    // Only queued here; the XSync in process_events makes the server carry it out before the
    // keymap is read again.
    XChangeKeyboardMapping(display_, keycode, n, syms, 1);
}

// XSync sends the queued requests and waits for the server to process them, so events they caused
// are in the queue before it is drained. MappingNotify must reach XRefreshKeyboardMapping, or Xlib
// keeps using its old cached mapping.
void xkb::process_events() {
    XSync(display_, False);
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (!kbd_debug()) continue;
        // All XKB events share one event code, the base; the kind is in xkb_type.
        if (xkb_event_base_ != 0 && event.type == xkb_event_base_)
            TARQ_LOG(keyboard_log, "xkbevent: %1%", reinterpret_cast<XkbAnyEvent&>(event).xkb_type);
        TARQ_LOG(keyboard_log, "xevent: %1%", event.type);
    }
}

// Leaves pressed_keys_ alone, so callers must record or erase the key themselves. The streamer
// takes evdev codes: X keycode 38 goes out as 30.
void xkb::inject_key(uint8_t keycode, bool down) {
    if (kbd_debug()) TARQ_LOG(keyboard_log, "inject keyCode %1% %2%", hidden, down);
    if (keycode == 0) return;
    if (streamer_)
        streamer_->key(keycode - evdev_offset, down, XDG::xdg_key_constant);
    else
        XTestFakeKeyEvent(display_, keycode, down ? True : False, 0);
}

// Updates the record together with the injection, so the next held check and modifier scan see the
// change.
void xkb::inject_modifier(bool down, const modifier_key& key) {
    if (kbd_debug())
        TARQ_LOG(keyboard_log, "inject keyMod down=%1% kc=0x%2%(%3%)", down, hidden,
                 modifier_names(key.mask));
    if (down)
        pressed_keys_[key.keycode] = key.keysym;
    else
        pressed_keys_.erase(key.keycode);
    inject_key(key.keycode, down);
}

} // namespace vask_linux
