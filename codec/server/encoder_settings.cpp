/*
 * Maps rule-kind names to numbers and shifts a settings record away from its present values.
 * Switches are inverted, numbers go down by one with wrap-around, and the file name gets a suffix,
 * so each changed field differs from what it held before.
 */
#include "codec/server/encoder_settings.h"

#include <initializer_list>

#include "codec/common/setting_names.h"
#include "foundation/base/exception.h"
#include "foundation/text/strings.h"

namespace vask {

namespace {

// A name's index is its app_filter_kind value, so both lists must keep the same order.
constexpr const char* filter_kinds[] = {"invalid", "desktop", "path",    "class",
                                        "title",   "style",   "ex_style"};

// The region's four fields as one little-endian 64-bit number, x lowest.
uint64_t region_as_u64(const select_region_t& r) {
    return uint64_t{static_cast<uint16_t>(r.x)} | (uint64_t{static_cast<uint16_t>(r.y)} << 16) |
           (uint64_t{r.w} << 32) | (uint64_t{r.h} << 48);
}

select_region_t region_from_u64(uint64_t v) {
    return {static_cast<int16_t>(v & 0xFFFF), static_cast<int16_t>((v >> 16) & 0xFFFF),
            static_cast<uint16_t>(v >> 32), static_cast<uint16_t>(v >> 48)};
}

// Subtracts as unsigned, because INT32_MIN - 1 would overflow; it becomes INT32_MAX here.
int32_t minus_one(int32_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v) - 1);
}

} // namespace

void encoder_settings::invalidate() {
    for (bool* b : {&control_keyboard, &control_mouse, &control_clipboard, &accept_whiteboard,
                    &clipboard_notify, &clipboard_accept, &disable_background, &disable_effects,
                    &disable_font_smoothing, &disable_aero, &disable_hwacc, &disable_win8,
                    &disable_alpha, &disable_mag, &use_win95power, &disable_local})
        *b = !*b;
    select_monitor = minus_one(select_monitor);
    select_window -= 1;
    // The borrow runs through the fields: x 0, y 5 becomes x -1, y 4.
    select_region = region_from_u64(region_as_u64(select_region) - 1);
    whiteboard_timeout = minus_one(whiteboard_timeout);
    black_timeout = minus_one(black_timeout);
    whiteboard_file += ".obsolete";
}

int32_t app_filter_kind_from_string(const std::string& text) {
    const int32_t i = name_index(filter_kinds, text);
    return i < 0 ? filter_invalid : i;
}

} // namespace vask
