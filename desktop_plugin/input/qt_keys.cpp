/*
 * Turns Qt key codes, typed control characters and hexadecimal key text into keysyms, and modifier
 * masks into log text. The functions do not call one another, and the one piece of state is the Qt
 * table, which the first lookup builds.
 */
#include "desktop_plugin/input/qt_keys.h"

#include <unordered_map>

#include "desktop_plugin/flags.h"
#include "foundation/base/exception.h"
#include "foundation/text/number_ranges.h"

namespace vask_impl {

namespace {

const std::unordered_map<uint32_t, uint32_t>& qt_keysyms() {
    // Built once, on first use; read-only afterwards.
    static const std::unordered_map<uint32_t, uint32_t> table = [] {
        // The codes of = * + - and / lead to keypad keysyms, so a caller that wants the plain
        // character has to decide that before the lookup. Meta and the left Super key share one
        // keysym, so the table cannot be read backwards.
        std::unordered_map<uint32_t, uint32_t> t = {
            {qt::key_escape, keysym::escape},
            {qt::key_tab, keysym::tab},
            {qt::key_backtab, keysym::iso_left_tab},
            {qt::key_backspace, keysym::backspace},
            {qt::key_return, keysym::return_key},
            {qt::key_enter, keysym::kp_enter},
            {qt::key_insert, keysym::insert},
            {qt::key_delete, keysym::delete_key},
            {qt::key_pause, keysym::pause},
            {qt::key_print, keysym::print},
            {qt::key_sysreq, keysym::sys_req},
            {qt::key_clear, keysym::kp_begin},
            {qt::key_home, keysym::home},
            {qt::key_end, keysym::end},
            {qt::key_left, keysym::left},
            {qt::key_up, keysym::up},
            {qt::key_right, keysym::right},
            {qt::key_down, keysym::down},
            {qt::key_page_up, keysym::prior},
            {qt::key_page_down, keysym::next},
            {qt::key_shift, keysym::shift_l},
            {qt::key_control, keysym::control_l},
            {qt::key_meta, keysym::super_l},
            {qt::key_alt, keysym::alt_l},
            {qt::key_caps_lock, keysym::caps_lock},
            {qt::key_num_lock, keysym::num_lock},
            {qt::key_scroll_lock, keysym::scroll_lock},
            {qt::key_super_l, keysym::super_l},
            {qt::key_super_r, keysym::super_r},
            {qt::key_menu, keysym::menu},
            {qt::key_hyper_l, keysym::hyper_l},
            {qt::key_hyper_r, keysym::hyper_r},
            {qt::key_help, keysym::help},
            {qt::key_alt_gr, keysym::alt_r},
            {qt::key_equal, keysym::kp_equal},
            {qt::key_asterisk, keysym::kp_multiply},
            {qt::key_plus, keysym::kp_add},
            {qt::key_minus, keysym::kp_subtract},
            {qt::key_slash, keysym::kp_divide},
        };
        // Both ranges are consecutive, so the offset carries over: i = 4 maps 0x01000034 to
        // 0xFFC2. The bound is inclusive because the difference is 11 for twelve keys.
        for (uint32_t i = 0; i <= qt::key_f12 - qt::key_f1; ++i)
            t[qt::key_f1 + i] = keysym::f1 + i;
        return t;
    }();
    return table;
}

} // namespace

uint32_t qt_key_to_keysym(uint32_t code) {
    const auto& table = qt_keysyms();
    const auto it = table.find(code);
    // An unknown code comes back unchanged, so the result alone does not show that a translation
    // was found. For 0x41 that is right as it stands, since Latin-1 keysyms equal their
    // characters.
    return it == table.end() ? code : it->second;
}

// A line feed is not among the cases and gives 0; only the carriage return stands for Return.
uint32_t control_char_to_keysym(uint32_t character) {
    switch (character) {
    case '\t':
        return keysym::tab;
    case '\r':
        return keysym::return_key;
    case ' ':
        return ' ';
    case '\b':
        return keysym::backspace;
    case 0x7F:
        return keysym::delete_key;
    default:
        return 0;
    }
}

// With the direct-keys flag off even well-formed text throws. The prefix test is case-sensitive,
// so "0XFFE3" is refused, and the value is returned in 64 bits without a check that it fits a
// keysym.
uint64_t parse_vk(const std::string& text) {
    if (desktop::flags::direct_keys.enabled() && text.starts_with("0x")) {
        const uint64_t value = tarq::parse_uint(text);
        if (value != 0) return value;
    }
    throw tarq::exception::error_in("parse_vk");
}

// Names appear in table order whatever the mask: 0x06000000 gives "Shift|Ctrl". Bits outside the
// table are dropped, so a mask made only of such bits gives an empty text, not "No modifier".
std::string modifiers_to_text(uint32_t modifiers) {
    if (modifiers == 0) return "No modifier";
    static constexpr struct {
        uint32_t flag;
        const char* name;
    } names[] = {
        {qt::shift_modifier, "Shift"},   {qt::control_modifier, "Ctrl"},
        {qt::alt_modifier, "Alt"},       {qt::meta_modifier, "Meta"},
        {qt::keypad_modifier, "keypad"}, {qt::group_switch_modifier, "X11 Mode_switch"},
    };
    std::string text;
    for (const auto& n : names) {
        if (!(modifiers & n.flag)) continue;
        if (!text.empty()) text += '|';
        text += n.name;
    }
    return text;
}

} // namespace vask_impl
