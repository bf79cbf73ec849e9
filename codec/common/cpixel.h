// The ZRLE pixel form (CPIXEL) of a pixel format: whole pixels at 8 and 16
// bits; at 32 bits three bytes when the colour bits fit in the low or the
// high three bytes, else all four.
#pragma once

#include <cstdint>

#include "codec/common/pixel_format.h"

namespace vask {

struct cpixel_layout {
    uint32_t bytes = 4;  // 1, 2, 3 or 4 bytes on the wire
    uint32_t offset = 0; // first byte taken from the stored pixel: 1 for the last three of four
};

// Shifts of 32 or more count as not fitting; callers validate formats first.
inline cpixel_layout cpixel_for(const PixelFormat& pf) {
    if (pf.bpp == 8) return {1, 0};
    if (pf.bpp == 16) return {2, 0};
    auto below_24_bits = [](const PixelFormat::channel& c) {
        return c.shift < 32 && (uint64_t{c.max} << c.shift) < (uint64_t{1} << 24);
    };
    const bool low3 = below_24_bits(pf.red) && below_24_bits(pf.green) && below_24_bits(pf.blue);
    const bool high3 = pf.red.shift >= 8 && pf.green.shift >= 8 && pf.blue.shift >= 8;
    const bool big = pf.big_endian != 0;
    if ((low3 && !big) || (high3 && big)) return {3, 0};
    if ((low3 && big) || (high3 && !big)) return {3, 1};
    return {4, 0};
}

} // namespace vask
