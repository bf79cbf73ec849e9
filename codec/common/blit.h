// Pixel copies on 32-bit frames (4 bytes per pixel, rows `stride` bytes apart)
// used to draw and decode cursors. The caller keeps the rectangle inside both
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/common/rect.h"

namespace vask {

inline uint8_t* pixel_address(uint8_t* base, std::ptrdiff_t stride, const Point& p) {
    return base + p.y * stride + std::ptrdiff_t{4} * p.x;
}

// Mask rows are (w + 7) / 8 bytes, most significant bit first. Frame pixels
// at rect whose mask bit is set take the source pixel.
void blit_masked(uint8_t* frame, std::ptrdiff_t frame_stride, const Rect& rect,
                 const uint8_t* source, std::ptrdiff_t source_stride, const uint8_t* mask);

// Each of the first three bytes becomes (source x a + frame x (255 - a)) >> 8,
// a being the source pixel's fourth byte; the frame's fourth byte is kept.
void blend_over(uint8_t* frame, std::ptrdiff_t frame_stride, const Rect& rect,
                const uint8_t* source, std::ptrdiff_t source_stride);

// pixels: size.w x size.h pixels without gaps; mask rows as in blit_masked.
// Pixels whose mask bit is 0 get alpha (fourth byte) 0.
void apply_cursor_mask(const Size& size, uint8_t* pixels, const uint8_t* mask);

} // namespace vask
