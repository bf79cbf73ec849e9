// What the rectangle-decoder fuzz targets share: their frame and the pixel
// formats an input picks from.
#pragma once

#include <cstdint>

#include "codec/testing/coder_rig.h"

// The frame is 128 x 128; a draw outside it throws std::logic_error, which
// escapes the decoders and is a finding.
inline constexpr int32_t fuzz_side = 128;

inline vask_test::memory_frame make_fuzz_frame() {
    vask_test::memory_frame frame(fuzz_side, fuzz_side);
    frame.record_puts = false;
    return frame;
}

// The format a fuzz input picks with its first byte.
inline vask::PixelFormat fuzz_format(uint8_t pick) {
    vask::PixelFormat pf;
    switch (pick % 5) {
    case 0:
        break; // 32 bits, low three bytes
    case 1:
        pf.red.shift = 24, pf.green.shift = 16, pf.blue.shift = 8;
        break; // high three
    case 2:
        pf.red.shift = 24, pf.depth = 32;
        break; // all four
    case 3:
        pf.bpp = 16, pf.depth = 16, pf.red = {31, 15, 11, 0}, pf.green = {63, 31, 5, 0},
        pf.blue = {31, 15, 0, 0};
        break;
    default:
        pf.bpp = 8, pf.depth = 8, pf.red = {7, 3, 0, 0}, pf.green = {7, 3, 3, 0},
        pf.blue = {3, 1, 6, 0};
        break;
    }
    pf.set_channels();
    return pf;
}
