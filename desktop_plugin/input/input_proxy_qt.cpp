#include "desktop_plugin/input/input_proxy_qt.h"

#include "codec/common/debug.h"
#include "codec/common/text.h"
#include "desktop_plugin/flags.h"
#include "desktop_plugin/input/qt_keys.h"
#include "foundation/log/log.h"

namespace vask_impl {

namespace {

constexpr tarq::log_ctx qt_log("input_proxy_qt");
constexpr uint32_t feature_unicode_input = 2;

// The modifier flag a modifier key stands for; 0 for other keys.
uint32_t modifier_flag(uint32_t key) {
    switch (key) {
    case qt::key_meta:
        return qt::meta_modifier;
    case qt::key_shift:
        return qt::shift_modifier;
    case qt::key_control:
        return qt::control_modifier;
    case qt::key_alt:
        return qt::alt_modifier;
    case qt::key_alt_gr:
        return qt::control_modifier | qt::alt_modifier;
    default:
        return 0;
    }
}

bool printable_latin1(uint32_t c) {
    return (c >= 0x20 && c <= 0x7E) || c == 0x80 || (c >= 0xA0 && c <= 0xFF);
}

bool is_control(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

void input_proxy_qt::key_event_ex(uint32_t type, uint32_t key, uint32_t modifiers,
                                  uint32_t character, uint32_t native, uint32_t native_2) {
    switch (type) {
    case qt::event_key_press:
    case qt::event_key_release:
        return push(type, key, modifiers, character, native, native_2);
    case command_ctrl_alt_del:
    case command_win_lock:
    case command_win_r:
        return command(type);
    default:
        TARQ_LOG(qt_log, "unknown type %1%", type);
    }
}

bool input_proxy_qt::supports(uint32_t feature) {
    if (feature == feature_unicode_input)
        return desktop::flags::qt_interpreter.enabled() && unicode_keys();
    return input_proxy_impl::supports(feature);
}

void input_proxy_qt::push(uint32_t type, uint32_t key, uint32_t modifiers, uint32_t character,
                          uint32_t native, uint32_t native_2) {
    const bool down = type == qt::event_key_press;
    const uint32_t mod_flag = modifier_flag(key);
    // Keys and characters stay out of the log.
    if (vask::debug_on(vask::debug_decoder_in_kbd))
        TARQ_LOG(qt_log, "push down=%1% modifiers=%2% qt_mod=0x%3%", down,
                 modifiers_to_text(modifiers), vask::to_hex_string(mod_flag));
    if (key == qt::key_caps_lock) {
        if (vask::debug_on(vask::debug_decoder_in_kbd)) TARQ_LOG(qt_log, "ignore caps");
        return;
    }
    tarq::lock_guard guard(lock());
    if (mod_flag != 0) {
        const uint32_t sym = qt_key_to_keysym(key);
        bool& held = held_modifiers_[sym];
        if (held == down) return; // a repeated press, or a release without its press
        held = down;
        key_raw_(0, down, sym);
        return;
    }
    const bool direct =
        desktop::flags::direct_keys.enabled() && is_direct_key_rfb(qt_key_to_keysym(key));
    // Both native codes 0: the event carries no usable character.
    const uint32_t ch = native != 0 || native_2 != 0 ? character : 0;
    if (!down) {
        const auto it = pressed_keys_.find(key);
        if (it == pressed_keys_.end()) return;
        const uint32_t sym = it->second;
        pressed_keys_.erase(it);
        key_raw_(0, 0, sym);
        return;
    }
    const uint32_t result = choose_keysym(key, modifiers, direct ? 0 : ch, direct);
    if (result == 0) return;
    key_raw_(0, 1, result);
    pressed_keys_[key] = result;
}

uint32_t input_proxy_qt::choose_keysym(uint32_t key, uint32_t modifiers, uint32_t ch, bool direct) {
    const uint32_t rfb_key = qt_key_to_keysym(key);
    const uint32_t rfb_key_w = control_char_to_keysym(ch);
    if (vask::debug_on(vask::debug_decoder_in_kbd)) TARQ_LOG(qt_log, "is_direct=%1%", direct);
    if (desktop::flags::prefer_rfb_key.enabled() && rfb_key != 0) {
        if (rfb_key_w != 0) return rfb_key;
    } else if (rfb_key_w != 0) {
        return rfb_key_w;
    }
    uint32_t result = rfb_key;
    if (unicode_keys()) {
        if (ch != 0) {
            if (is_control(ch)) ch = 0;
            const bool control_held =
                modifier_held(keysym::control_l) || modifier_held(keysym::control_r);
            if (control_held && printable_latin1(ch)) {
                result = ch;
            } else if (ch != 0) {
                key_raw_(1, 1, ch); // a Unicode key press: no release follows
                return 0;
            }
        }
    } else if (printable_latin1(ch)) {
        return ch;
    }
    // Letter keys come as upper-case codes: without Shift they are lower case.
    if (result >= 'A' && result <= 'Z' && !(modifiers & qt::shift_modifier)) result += 0x20;
    return result;
}

void input_proxy_qt::release_all_keys() {
    tarq::lock_guard guard(lock());
    // Ordinary keys before modifiers.
    const std::map<uint32_t, uint32_t> keys = std::exchange(pressed_keys_, {});
    for (const auto& [qt_key, sym] : keys)
        key_raw_(0, 0, sym);
    const std::map<uint32_t, bool> modifiers = std::exchange(held_modifiers_, {});
    for (const auto& [sym, held] : modifiers)
        if (held) key_raw_(0, 0, sym);
}

} // namespace vask_impl
