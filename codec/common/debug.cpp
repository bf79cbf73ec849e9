/*
 * Turns an environment variable into the process-wide debug mask, once, and logs the name of each
 * set bit that the table knows. It also holds one callback pointer, which is stored and handed
 * back as it is.
 */
#include "codec/common/debug.h"

#include <mutex>

#include "codec/common/text.h"
#include "foundation/log/log.h"
#include "foundation/process/system_info.h"
#include "foundation/text/number_ranges.h"

namespace vask {

uint32_t debug_mask = 0;

namespace {

struct named_bit {
    uint32_t bit;
    const char* name;
};

// The order in which the set bits are logged.
constexpr named_bit logged_bits[] = {
    {debug_encoder, "encoder"},
    {debug_encoder_user_active, "encoder_user_active"},
    {debug_encoder_filters, "encoder_filters"},
    {debug_decoder, "decoder"},
    {debug_decoder_cursor, "decoder_cursor"},
    {debug_decoder_in_mouse, "decoder_in_mouse"},
    {debug_decoder_in_kbd, "decoder_in_kbd"},
    {debug_encoder_out_kbd, "encoder_out_kbd"},
    {debug_vask_cb, "vask_cb"},
    {debug_win8, "win8"},
    {debug_win_mag, "win_mag"},
    {debug_win_xp, "winXP"},
    {debug_osx, "osx"},
    {debug_lnx, "lnx"},
    {debug_clipboard, "clipboard"},
    {debug_proxy, "proxy"},
    {debug_encoder_raw_kbd, "encoder_raw_kbd"},
};

constexpr tarq::log_ctx log_ctx("vask_log");

std::once_flag g_mask_once;
callback_hook_fn g_callback_hook = nullptr;

} // namespace

void init_debug_mask() {
    // Concurrent first callers wait here until the mask is stored; later calls return without
    // reading the variable again.
    std::call_once(g_mask_once, [] {
        const std::string value = tarq::get_env("ZARN_VASK_DEBUG");
        debug_mask = parse_debug_mask(value);
        TARQ_LOG(log_ctx, "log: 0x%1%", to_hex_string(debug_mask));
        // A mask of 0x5 logs "encoder" and then "decoder". A bit absent from the table shows only
        // in the hexadecimal line above.
        for (const named_bit& b : logged_bits)
            if (debug_mask & b.bit) tarq::log_write_str(log_ctx, 0, b.name);
    });
}

uint32_t parse_debug_mask(const std::string& text) {
    // Empty text means no switches and is answered without parsing.
    return text.empty() ? 0 : static_cast<uint32_t>(tarq::parse_uint(text));
}

void set_callback_hook(callback_hook_fn fn) {
    g_callback_hook = fn;
}

callback_hook_fn callback_hook() {
    return g_callback_hook;
}

} // namespace vask
