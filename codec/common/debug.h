// Process-wide diagnostic switches of the codec, read once from ZARN_VASK_DEBUG,
// and the callback hook slot.
#pragma once

#include <cstdint>
#include <string>

namespace vask {

// Bits of debug_mask; each switches on extra log lines where it is tested.
enum debug_bit : uint32_t {
    debug_encoder = 0x1,
    debug_encoder_user_active = 0x2,
    debug_decoder = 0x4,
    debug_decoder_cursor = 0x8,
    debug_decoder_in_mouse = 0x10,
    debug_decoder_in_kbd = 0x20,
    debug_encoder_out_kbd = 0x40,
    debug_vask_cb = 0x80,
    debug_win8 = 0x100,
    debug_win_xp = 0x200,
    debug_osx = 0x400,
    debug_lnx = 0x800,
    debug_clipboard = 0x1000,
    debug_proxy = 0x2000,
    debug_win_mag = 0x4000,
    debug_encoder_filters = 0x8000,
    debug_encoder_raw_kbd = 0x2000000,
};

// Written once by the first init_debug_mask, before any encoder or decoder
// exists; readers only test bits.
extern uint32_t debug_mask;

inline bool debug_on(uint32_t bits) {
    return (debug_mask & bits) != 0;
}

// Only the first call in the process reads the variable and logs the bits.
void init_debug_mask();
// The mask a value of ZARN_VASK_DEBUG stands for ("0x" hexadecimal, else decimal).
uint32_t parse_debug_mask(const std::string& text);

using callback_hook_fn = void (*)();
void set_callback_hook(callback_hook_fn fn);
callback_hook_fn callback_hook();

} // namespace vask
