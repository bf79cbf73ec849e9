/*
 * Cursor pixels are copied, blended or made transparent row by row, each row's address being
 * computed afresh from its stride so that padding is skipped. The rectangle's position applies to
 * the frame only; source and mask are read from their own first row and column. An empty size
 * leaves the pixels untouched.
 */
#include "codec/common/blit.h"

#include <cstring>

namespace vask {

namespace {

constexpr std::ptrdiff_t bytes_per_pixel = 4;

std::ptrdiff_t mask_row_bytes(int32_t w) {
    return (std::ptrdiff_t{w} + 7) / 8;
}

// The leftmost pixel is the top bit: x = 10 reads byte 1, shifted right by 7 - 2 = 5.
bool mask_bit(const uint8_t* row, int32_t x) {
    return (row[x / 8] >> (7 - x % 8)) & 1;
}

} // namespace

void blit_masked(uint8_t* frame, std::ptrdiff_t frame_stride, const Rect& rect,
                 const uint8_t* source, std::ptrdiff_t source_stride, const uint8_t* mask) {
    const std::ptrdiff_t mask_stride = mask_row_bytes(rect.w);
    for (int32_t row = 0; row < rect.h; ++row) {
        uint8_t* out = pixel_address(frame, frame_stride, {rect.x, rect.y + row});
        const uint8_t* in = source + row * source_stride;
        const uint8_t* bits = mask + row * mask_stride;
        for (int32_t x = 0; x < rect.w; ++x)
            if (mask_bit(bits, x))
                std::memcpy(out + x * bytes_per_pixel, in + x * bytes_per_pixel, bytes_per_pixel);
    }
}

void blend_over(uint8_t* frame, std::ptrdiff_t frame_stride, const Rect& rect,
                const uint8_t* source, std::ptrdiff_t source_stride) {
    for (int32_t row = 0; row < rect.h; ++row) {
        uint8_t* out = pixel_address(frame, frame_stride, {rect.x, rect.y + row});
        const uint8_t* in = source + row * source_stride;
        for (int32_t x = 0; x < rect.w; ++x, out += bytes_per_pixel, in += bytes_per_pixel) {
            const unsigned a = in[3];
            // The two weights add up to 255, so the sum is at most 255 * 255 = 65025 and the
            // shifted result, at most 254, fits the byte.
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<uint8_t>((in[c] * a + out[c] * (255 - a)) >> 8);
        }
    }
}

void apply_cursor_mask(const Size& size, uint8_t* pixels, const uint8_t* mask) {
    const std::ptrdiff_t mask_stride = mask_row_bytes(size.w);
    for (int32_t row = 0; row < size.h; ++row) {
        const uint8_t* bits = mask + row * mask_stride;
        uint8_t* px = pixels + std::ptrdiff_t{row} * size.w * bytes_per_pixel;
        for (int32_t x = 0; x < size.w; ++x)
            if (!mask_bit(bits, x)) px[x * bytes_per_pixel + 3] = 0;
    }
}

} // namespace vask
