// Packed-palette ZRLE tiles: rows of palette indices of 1, 2, 4 or 8 bits,
// most significant first, each row starting on a fresh byte, expanded into
// 32-bit pixels. The vector form (SSSE3) is chosen once, at run time, when
// the processor has it; the scalar form is the reference and the fallback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vask {

struct packed_tile {
    const uint8_t* indices; // th rows of (tw x bits + 7) / 8 bytes
    int32_t tw;
    int32_t th;
    uint32_t bits;           // 1, 2, 4 or 8
    const uint32_t* palette; // `size` colours
    uint32_t size;           // 2 to 127
};

// Writes th rows of tw pixels, rows `stride` pixels apart. False when an
// index is at or beyond the palette's size; what was written is then
// unspecified (the caller discards the tile).
using packed_expand_fn = bool (*)(const packed_tile& tile, uint32_t* out, std::size_t stride);

bool expand_packed_scalar(const packed_tile& tile, uint32_t* out, std::size_t stride);
// The SSSE3 form; only where the processor has SSSE3.
bool expand_packed_ssse3(const packed_tile& tile, uint32_t* out, std::size_t stride);
// The best form this processor runs.
packed_expand_fn packed_expander();

} // namespace vask
