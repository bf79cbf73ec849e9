// The vector form of packed-palette expansion against the scalar one, over
// every index width, palette size and tile width, with random padding bits
// and indices beyond the palette.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/client/packed_palette.h"

namespace {

// What one expansion produced. The pixels are kept only when ok is true, so two refusals compare
// equal whatever was written before they stopped.
struct outcome {
    bool ok;
    std::vector<uint32_t> pixels;
};

outcome run(vask::packed_expand_fn expand, const vask::packed_tile& t) {
    constexpr std::size_t stride = 70; // wider than any tile: rows land apart
    // The fill value makes stray writes visible: the gap after each row is compared too, so a
    // vector store running past column tw differs from the scalar result.
    outcome o{false, std::vector<uint32_t>(stride * t.th, 0xDEADBEEF)};
    o.ok = expand(t, o.pixels.data(), stride);
    if (!o.ok) o.pixels.clear(); // unspecified then
    return o;
}

TEST(PackedPalette, VectorFormMatchesTheScalarOne) {
    if (!__builtin_cpu_supports("ssse3")) GTEST_SKIP() << "no SSSE3";
    // A fixed seed, so a failing combination comes back on the next run.
    std::mt19937 rng(7);
    std::vector<uint32_t> palette(127);
    for (uint32_t& c : palette)
        c = 0xFF000000u | (rng() & 0xFFFFFF);
    for (uint32_t size = 2; size <= 127; ++size) {
        // Sizes 2, 3 to 4, 5 to 16 and 17 to 127 take 1, 2, 4 and 8 bits per index.
        const uint32_t bits = size < 3 ? 1 : size < 5 ? 2 : size < 17 ? 4 : 8;
        // Widths on and beside multiples of 8 and 16 exercise both full vectors and the leftover
        // pixels of a row.
        for (int32_t tw : {1, 2, 3, 7, 8, 15, 16, 17, 31, 33, 47, 63, 64}) {
            for (int32_t th : {1, 5, 64}) {
                // Each row starts on a whole byte: 7 pixels at 2 bits are 14 bits, so 2 bytes.
                const std::size_t row_bytes = (std::size_t(tw) * bits + 7) / 8;
                for (bool stray : {false, true}) {
                    SCOPED_TRACE("size " + std::to_string(size) + ", " + std::to_string(tw) +
                                 " x " + std::to_string(th) + (stray ? ", a stray index" : ""));
                    // In-range indices with random padding bits after each row.
                    std::vector<uint8_t> in(row_bytes * th);
                    for (int32_t y = 0; y < th; ++y)
                        for (std::size_t b = 0; b < row_bytes; ++b) {
                            uint32_t byte = 0;
                            for (uint32_t k = 0; k < 8 / bits; ++k)
                                byte = byte << bits | rng() % size;
                            in[y * row_bytes + b] = uint8_t(byte);
                        }
                    const uint32_t cap = 1u << bits;
                    if (stray && size < cap) {
                        // Picks a pixel inside the tile, never a padding slot, since padding must
                        // not cause a refusal.
                        const std::size_t at = rng() % (std::size_t(tw) * th);
                        const std::size_t y = at / tw, x = at % tw, bit = x * bits;
                        uint8_t& byte = in[y * row_bytes + bit / 8];
                        // The leftmost pixel sits in the highest bits. With 2 bits and x 5, bit is
                        // 10: byte 1, shift 8 - 2 - 2 = 4. The slot is set to all ones, cap - 1,
                        // which lies beyond the palette whenever size < cap. Sizes 2, 4 and 16
                        // fill their width, so they have no stray index.
                        const uint32_t shift = 8 - bits - bit % 8;
                        byte = uint8_t((byte & ~((cap - 1) << shift)) | (cap - 1) << shift);
                    }
                    const vask::packed_tile t{in.data(), tw, th, bits, palette.data(), size};
                    const outcome want = run(vask::expand_packed_scalar, t);
                    const outcome got = run(vask::expand_packed_ssse3, t);
                    ASSERT_EQ(got.ok, want.ok);
                    ASSERT_EQ(got.pixels, want.pixels);
                    // Agreement alone would also hold if both forms accepted the bad index, so the
                    // refusal is checked by itself.
                    if (stray && size < cap) {
                        EXPECT_FALSE(want.ok);
                    }
                }
            }
        }
    }
    EXPECT_EQ(vask::packed_expander(), &vask::expand_packed_ssse3);
}

} // namespace
