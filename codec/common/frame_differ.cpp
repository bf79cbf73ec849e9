#include "codec/common/frame_differ.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vask {

namespace {

// A whole 32-bit tile row is 64 bytes: compared inline rather than by a call.
bool same_bytes(const uint8_t* a, const uint8_t* b, std::size_t n) {
    if (n != 64) return std::memcmp(a, b, n) == 0;
    uint64_t diff = 0;
    for (std::size_t i = 0; i < 64; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

} // namespace

void frame_differ::init(const Size& size, uint32_t bits_per_pixel, uint32_t stride) {
    width_ = std::max(size.w, 0);
    height_ = std::max(size.h, 0);
    bits_per_pixel_ = bits_per_pixel;
    stride_ = stride;
    changed_.clear();
}

// A row of tiles is compared row by row: a pixel row that is equal across the
// whole frame clears every tile at once, and only rows that differ are
// compared tile by tile. A tile found changed is not compared again, so each
// tile still stops at its first differing row.
void frame_differ::compare(const uint8_t* new_buffer, const uint8_t* old_buffer) {
    changed_.clear();
    if (width_ <= 0 || height_ <= 0) return;
    const std::size_t stride = stride_;
    const std::size_t bpp = bits_per_pixel_;
    const std::size_t row_bytes = bpp * static_cast<std::size_t>(width_) / 8;
    const int32_t tiles = (width_ + tile - 1) / tile;
    std::vector<uint8_t> marked(static_cast<std::size_t>(tiles));
    Region row_tiles;
    for (int32_t y0 = 0; y0 < height_; y0 += tile) {
        const int32_t th = std::min(tile, height_ - y0);
        std::fill(marked.begin(), marked.end(), 0);
        int32_t unmarked = tiles;
        for (int32_t y = 0; y < th && unmarked > 0; ++y) {
            const std::size_t row = static_cast<std::size_t>(y0 + y) * stride;
            if (std::memcmp(new_buffer + row, old_buffer + row, row_bytes) == 0) continue;
            for (int32_t t = 0; t < tiles; ++t) {
                if (marked[t]) continue;
                const std::size_t x0 = static_cast<std::size_t>(t) * tile;
                const std::size_t tw =
                    std::min<std::size_t>(tile, static_cast<std::size_t>(width_) - x0);
                const std::size_t offset = row + bpp * x0 / 8;
                if (!same_bytes(new_buffer + offset, old_buffer + offset, bpp * tw / 8)) {
                    marked[t] = 1;
                    --unmarked;
                }
            }
        }
        // Runs of changed tiles in one row of tiles go in as one rectangle.
        row_tiles.clear();
        for (int32_t t = 0; t < tiles;) {
            if (!marked[t]) {
                ++t;
                continue;
            }
            const int32_t first = t;
            while (t < tiles && marked[t])
                ++t;
            const int32_t x = first * tile;
            row_tiles.add_rect({x, y0, std::min(t * tile, width_) - x, th});
        }
        if (row_tiles.has_rects()) changed_.add_region(row_tiles);
    }
}

} // namespace vask
