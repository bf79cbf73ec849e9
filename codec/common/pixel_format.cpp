/*
 * Derives, compares, checks and logs pixel formats. Half and mask are plain fields that do not
 * follow a change of max or shift by themselves, so set_channel or set_channels has to run after
 * one.
 */
#include "codec/common/pixel_format.h"

#include <initializer_list>

#include "foundation/log/log.h"

namespace vask {

void PixelFormat::set_channel(channel& c) {
    // Max 31 at shift 11 gives half 15 and mask 0xF800.
    c.half = c.max >> 1;
    // A colour-map format passes pixel_format_valid with its shifts unchecked, and shifting a
    // 32-bit value by 32 or more is undefined; a shift of 200 becomes 8 here.
    c.mask = c.max << (c.shift & 31);
}

void PixelFormat::set_channels() {
    set_channel(red);
    set_channel(green);
    set_channel(blue);
}

bool PixelFormat::operator==(const PixelFormat& o) const {
    auto same = [](const channel& a, const channel& b) {
        return a.max == b.max && a.shift == b.shift;
    };
    // Maxima and shifts count even for colour-map formats, which do not use them.
    return bpp == o.bpp && depth == o.depth && big_endian == o.big_endian &&
           true_colour == o.true_colour && same(red, o.red) && same(green, o.green) &&
           same(blue, o.blue);
}

bool pixel_format_valid(const PixelFormat& pf) {
    if (pf.bpp != 8 && pf.bpp != 16 && pf.bpp != 32) return false;
    // A colour-map format's maxima and shifts are not used.
    if (!pf.true_colour) return true;
    for (const PixelFormat::channel* c : {&pf.red, &pf.green, &pf.blue}) {
        if (c->shift >= pf.bpp) return false;
        if (pf.true_colour && c->max < 1) return false;
    }
    return true;
}

void log_pixel_format(const tarq::log_ctx& ctx, const char* heading, const PixelFormat& pf) {
    tarq::log_write_str(ctx, 0, heading);
    TARQ_LOG(ctx, "  BPP         : %1%", pf.bpp);
    TARQ_LOG(ctx, "  color depth : %1%", pf.depth);
    TARQ_LOG(ctx, "  true color  : %1%", static_cast<uint32_t>(pf.true_colour));
    TARQ_LOG(ctx, "  red (m/s)   : %1%/%2%", pf.red.max, pf.red.shift);
    TARQ_LOG(ctx, "  green (m/s) : %1%/%2%", pf.green.max, pf.green.shift);
    TARQ_LOG(ctx, "  blue (m/s)  : %1%/%2%", pf.blue.max, pf.blue.shift);
}

} // namespace vask
