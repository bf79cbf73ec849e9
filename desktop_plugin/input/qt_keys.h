// The host toolkit's (Qt's) published key, modifier and event values, the
// X11 keysyms the viewer sends, and the translation between them. No part of
// Qt is linked; the values are the toolkit's documented constants.
#pragma once

#include <cstdint>
#include <string>

namespace vask_impl {

namespace qt {

// QEvent::Type
inline constexpr uint32_t event_mouse_press = 2;
inline constexpr uint32_t event_mouse_release = 3;
inline constexpr uint32_t event_mouse_double_click = 4;
inline constexpr uint32_t event_mouse_move = 5;
inline constexpr uint32_t event_key_press = 6;
inline constexpr uint32_t event_key_release = 7;
inline constexpr uint32_t event_wheel = 31;

// Qt::MouseButton
inline constexpr uint32_t left_button = 0x1;
inline constexpr uint32_t right_button = 0x2;
inline constexpr uint32_t middle_button = 0x4;

// Qt::KeyboardModifier
inline constexpr uint32_t shift_modifier = 0x02000000;
inline constexpr uint32_t control_modifier = 0x04000000;
inline constexpr uint32_t alt_modifier = 0x08000000;
inline constexpr uint32_t meta_modifier = 0x10000000;
inline constexpr uint32_t keypad_modifier = 0x20000000;
inline constexpr uint32_t group_switch_modifier = 0x40000000;

// Qt::Key: codes below key_escape are the characters' code points.
inline constexpr uint32_t key_escape = 0x01000000;
inline constexpr uint32_t key_tab = 0x01000001;
inline constexpr uint32_t key_backtab = 0x01000002;
inline constexpr uint32_t key_backspace = 0x01000003;
inline constexpr uint32_t key_return = 0x01000004;
inline constexpr uint32_t key_enter = 0x01000005;
inline constexpr uint32_t key_insert = 0x01000006;
inline constexpr uint32_t key_delete = 0x01000007;
inline constexpr uint32_t key_pause = 0x01000008;
inline constexpr uint32_t key_print = 0x01000009;
inline constexpr uint32_t key_sysreq = 0x0100000A;
inline constexpr uint32_t key_clear = 0x0100000B;
inline constexpr uint32_t key_home = 0x01000010;
inline constexpr uint32_t key_end = 0x01000011;
inline constexpr uint32_t key_left = 0x01000012;
inline constexpr uint32_t key_up = 0x01000013;
inline constexpr uint32_t key_right = 0x01000014;
inline constexpr uint32_t key_down = 0x01000015;
inline constexpr uint32_t key_page_up = 0x01000016;
inline constexpr uint32_t key_page_down = 0x01000017;
inline constexpr uint32_t key_shift = 0x01000020;
inline constexpr uint32_t key_control = 0x01000021;
inline constexpr uint32_t key_meta = 0x01000022;
inline constexpr uint32_t key_alt = 0x01000023;
inline constexpr uint32_t key_caps_lock = 0x01000024;
inline constexpr uint32_t key_num_lock = 0x01000025;
inline constexpr uint32_t key_scroll_lock = 0x01000026;
inline constexpr uint32_t key_f1 = 0x01000030;
inline constexpr uint32_t key_f12 = 0x0100003B;
inline constexpr uint32_t key_super_l = 0x01000053;
inline constexpr uint32_t key_super_r = 0x01000054;
inline constexpr uint32_t key_menu = 0x01000055;
inline constexpr uint32_t key_hyper_l = 0x01000056;
inline constexpr uint32_t key_hyper_r = 0x01000057;
inline constexpr uint32_t key_help = 0x01000058;
inline constexpr uint32_t key_alt_gr = 0x01001103;
inline constexpr uint32_t key_space = 0x20;
inline constexpr uint32_t key_asterisk = 0x2A;
inline constexpr uint32_t key_plus = 0x2B;
inline constexpr uint32_t key_comma = 0x2C;
inline constexpr uint32_t key_minus = 0x2D;
inline constexpr uint32_t key_period = 0x2E;
inline constexpr uint32_t key_slash = 0x2F;
inline constexpr uint32_t key_equal = 0x3D;

} // namespace qt

// X11 keysyms (keysymdef.h) that the proxies name.
namespace keysym {

inline constexpr uint32_t backspace = 0xFF08;
inline constexpr uint32_t tab = 0xFF09;
inline constexpr uint32_t return_key = 0xFF0D;
inline constexpr uint32_t pause = 0xFF13;
inline constexpr uint32_t scroll_lock = 0xFF14;
inline constexpr uint32_t escape = 0xFF1B;
inline constexpr uint32_t home = 0xFF50;
inline constexpr uint32_t left = 0xFF51;
inline constexpr uint32_t up = 0xFF52;
inline constexpr uint32_t right = 0xFF53;
inline constexpr uint32_t down = 0xFF54;
inline constexpr uint32_t prior = 0xFF55;
inline constexpr uint32_t next = 0xFF56;
inline constexpr uint32_t end = 0xFF57;
inline constexpr uint32_t print = 0xFF61;
inline constexpr uint32_t insert = 0xFF63;
inline constexpr uint32_t menu = 0xFF67;
inline constexpr uint32_t help = 0xFF6A;
inline constexpr uint32_t num_lock = 0xFF7F;
inline constexpr uint32_t kp_enter = 0xFF8D;
inline constexpr uint32_t kp_begin = 0xFF9D;
inline constexpr uint32_t kp_multiply = 0xFFAA;
inline constexpr uint32_t kp_add = 0xFFAB;
inline constexpr uint32_t kp_subtract = 0xFFAD;
inline constexpr uint32_t kp_divide = 0xFFAF;
inline constexpr uint32_t kp_equal = 0xFFBD;
inline constexpr uint32_t f1 = 0xFFBE;
inline constexpr uint32_t shift_l = 0xFFE1;
inline constexpr uint32_t control_l = 0xFFE3;
inline constexpr uint32_t control_r = 0xFFE4;
inline constexpr uint32_t caps_lock = 0xFFE5;
inline constexpr uint32_t alt_l = 0xFFE9;
inline constexpr uint32_t alt_r = 0xFFEA;
inline constexpr uint32_t super_l = 0xFFEB;
inline constexpr uint32_t super_r = 0xFFEC;
inline constexpr uint32_t hyper_l = 0xFFED;
inline constexpr uint32_t hyper_r = 0xFFEE;
inline constexpr uint32_t delete_key = 0xFFFF;
inline constexpr uint32_t iso_left_tab = 0xFE20;
// The vendor keysym the viewer has always sent for SysReq.
inline constexpr uint32_t sys_req = 0x1007FF00;

} // namespace keysym

// The keysym for a Qt key code; a code without one maps to itself.
uint32_t qt_key_to_keysym(uint32_t code);

// The keysym for a typed control character (Tab, Return, space, BackSpace,
// Delete); 0 for any other character.
uint32_t control_char_to_keysym(uint32_t character);

// A key code written as its keysym in lower-case-prefixed hexadecimal
// ("0xffe3"); anything else, and 0, throws.
uint64_t parse_vk(const std::string& text);

// "Shift|Ctrl" and so on, for log lines.
std::string modifiers_to_text(uint32_t modifiers);

} // namespace vask_impl
