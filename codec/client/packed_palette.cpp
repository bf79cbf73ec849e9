/*
 * Expands packed palette indices into 32-bit pixels, in a scalar form and an SSSE3 form that agree
 * on every valid tile. The SSSE3 form unpacks sixteen indices into byte lanes, looks them up in a
 * palette split into four byte planes, and interleaves the results back into pixels; palettes too
 * large for a byte shuffle are looked up one index at a time. An index beyond the palette fails
 * the tile, at once in the scalar form and after the last row in the other.
 */
#include "codec/client/packed_palette.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace vask {

namespace {

// ZRLE tiles are at most this wide.
constexpr int32_t max_tile_width = 64;
// Palettes this small are looked up sixteen pixels at a time.
constexpr uint32_t vector_palette = 16;

} // namespace

bool expand_packed_scalar(const packed_tile& t, uint32_t* out, std::size_t stride) {
    const uint32_t mask = (1u << t.bits) - 1;
    // Rounded up to whole bytes: 5 indices of 2 bits are 10 bits and take 2 bytes.
    const std::size_t row_bytes = (static_cast<std::size_t>(t.tw) * t.bits + 7) / 8;
    const uint8_t* in = t.indices;
    for (int32_t y = 0; y < t.th; ++y, in += row_bytes, out += stride) {
        for (int32_t x = 0; x < t.tw; ++x) {
            const std::size_t bit = static_cast<std::size_t>(x) * t.bits;
            // The widths divide 8, so an index never spans two bytes. With 2 bits and x = 5, bit
            // is 10, and byte 1 is shifted right by 8 - 2 - 2 = 4.
            const uint32_t index = (in[bit / 8] >> (8 - t.bits - bit % 8)) & mask;
            if (index >= t.size) return false;
            out[x] = t.palette[index];
        }
    }
    return true;
}

namespace {

// N bytes from p into the low lanes, the rest 0. Past `readable` bytes
// nothing is read: such lanes are 0 as well.
template <std::size_t N>
__attribute__((target("ssse3"))) __m128i load_low(const uint8_t* p, std::size_t readable) {
    if (readable >= N) {
        if constexpr (N == 16) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        } else if constexpr (N == 8) {
            return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        } else {
            // Goes through an integer because just N bytes may be read; the lanes above them stay
            // 0.
            uint32_t v = 0;
            std::memcpy(&v, p, N);
            return _mm_cvtsi32_si128(static_cast<int>(v));
        }
    }
    alignas(16) uint8_t copy[16] = {};
    // readable is below N here, so at most 15 bytes go into the copy.
    std::memcpy(copy, p, readable);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(copy));
}

// Lanes whose bit is set in their mask byte, as `value`, others 0.
__attribute__((target("ssse3"))) __m128i bit_lanes(__m128i spread, __m128i mask, __m128i value) {
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(spread, mask), mask), value);
}

// Sixteen indices of a row, from index 16 x g on, one per byte lane.
__attribute__((target("ssse3"))) __m128i indices16(const uint8_t* row, std::size_t readable,
                                                   uint32_t bits, int32_t g) {
    // Sixteen indices fill 2 x bits bytes, so every group starts on a whole byte: with 4 bits,
    // group 1 starts at byte 8.
    const std::size_t first = static_cast<std::size_t>(g) * 2 * bits; // bytes before the group
    const std::size_t left = readable > first ? readable - first : 0;
    const uint8_t* p = row + first;
    switch (bits) {
    case 8:
        return load_low<16>(p, left);
    case 4: {
        // The 16-bit shift drags in bits of the neighbouring byte, which the mask removes. The
        // high nibble goes first: 0x3A gives 3, 10.
        const __m128i v = load_low<8>(p, left);
        const __m128i nibble = _mm_set1_epi8(0x0F);
        return _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(v, 4), nibble),
                                 _mm_and_si128(v, nibble));
    }
    case 2: {
        // Each byte is copied to four lanes, and each lane tests its own pair of bits, worth 2 and
        // 1. 0xB4, binary 10 11 01 00, gives 2, 3, 1, 0. The constants list lane 15 first.
        const __m128i v = load_low<4>(p, left);
        const __m128i spread =
            _mm_shuffle_epi8(v, _mm_set_epi8(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0));
        const __m128i high =
            _mm_set_epi8(2, 8, 32, -128, 2, 8, 32, -128, 2, 8, 32, -128, 2, 8, 32, -128);
        const __m128i low = _mm_set_epi8(1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64);
        return _mm_or_si128(bit_lanes(spread, high, _mm_set1_epi8(2)),
                            bit_lanes(spread, low, _mm_set1_epi8(1)));
    }
    default: {
        // Each of the two bytes fills eight lanes, one per bit from the top: 0xA0 gives 1, 0, 1
        // and then zeros.
        const __m128i v = load_low<2>(p, left);
        const __m128i spread =
            _mm_shuffle_epi8(v, _mm_set_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
        const __m128i bit =
            _mm_set_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
        return bit_lanes(spread, bit, _mm_set1_epi8(1));
    }
    }
}

} // namespace

__attribute__((target("ssse3"))) bool expand_packed_ssse3(const packed_tile& t, uint32_t* out,
                                                          std::size_t stride) {
    // A size of 0 would make last_index 255, and the range check below would then pass every
    // index.
    if (t.tw > max_tile_width || t.size > 127 || t.size < 2)
        return expand_packed_scalar(t, out, stride);
    // The palette as four byte planes: entry j of plane k is byte k of colour j.
    alignas(16) uint8_t planes[4][vector_palette] = {};
    const bool small = t.size <= vector_palette;
    if (small)
        for (uint32_t j = 0; j < t.size; ++j)
            for (int k = 0; k < 4; ++k)
                planes[k][j] = static_cast<uint8_t>(t.palette[j] >> (8 * k));
    const __m128i p0 = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[0]));
    const __m128i p1 = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[1]));
    const __m128i p2 = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[2]));
    const __m128i p3 = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[3]));
    // The saturating subtraction below leaves 0 for a valid index: with 5 colours the last is 4,
    // so index 4 gives 0 and index 7 gives 3.
    const __m128i last_index = _mm_set1_epi8(static_cast<char>(t.size - 1));
    const __m128i lane = _mm_set_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);

    const std::size_t row_bytes = (static_cast<std::size_t>(t.tw) * t.bits + 7) / 8;
    const std::size_t total = row_bytes * static_cast<std::size_t>(t.th);
    __m128i over = _mm_setzero_si128(); // non-zero lanes: an index beyond the palette
    for (int32_t y = 0; y < t.th; ++y, out += stride) {
        const uint8_t* row = t.indices + row_bytes * static_cast<std::size_t>(y);
        const std::size_t readable = total - row_bytes * static_cast<std::size_t>(y);
        for (int32_t g = 0; g * 16 < t.tw; ++g) {
            // A tile 20 pixels wide takes a group of 16 lanes and one of 4.
            const int32_t lanes = std::min(16, t.tw - g * 16);
            __m128i v = indices16(row, std::min(readable, row_bytes), t.bits, g);
            // Lanes past the row's end hold padding bits, never indices.
            if (lanes < 16) v = _mm_and_si128(v, _mm_cmpgt_epi8(_mm_set1_epi8(char(lanes)), lane));
            over = _mm_or_si128(over, _mm_subs_epu8(v, last_index));
            uint32_t* at = out + g * 16;
            // A shuffle reaches only 16 entries. An index out of range reads entry 0 to stay
            // inside the palette; over already holds the failure.
            if (!small) {
                alignas(16) uint8_t idx[16];
                _mm_store_si128(reinterpret_cast<__m128i*>(idx), v);
                for (int32_t i = 0; i < lanes; ++i)
                    at[i] = t.palette[idx[i] < t.size ? idx[i] : 0];
                continue;
            }
            // The shuffle never reads outside a plane, so a bad index gives a wrong colour at
            // worst. Interleaving bytes and then pairs rebuilds each pixel: 30, 20, 10, FF from
            // planes 0 to 3 become 0xFF102030.
            const __m128i b0 = _mm_shuffle_epi8(p0, v), b1 = _mm_shuffle_epi8(p1, v);
            const __m128i b2 = _mm_shuffle_epi8(p2, v), b3 = _mm_shuffle_epi8(p3, v);
            const __m128i low01 = _mm_unpacklo_epi8(b0, b1), high01 = _mm_unpackhi_epi8(b0, b1);
            const __m128i low23 = _mm_unpacklo_epi8(b2, b3), high23 = _mm_unpackhi_epi8(b2, b3);
            const __m128i px[4] = {
                _mm_unpacklo_epi16(low01, low23), _mm_unpackhi_epi16(low01, low23),
                _mm_unpacklo_epi16(high01, high23), _mm_unpackhi_epi16(high01, high23)};
            if (lanes == 16) {
                for (int k = 0; k < 4; ++k)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 4 * k), px[k]);
            } else {
                // A full store would run past the tile's right edge into pixels that belong to its
                // neighbour in the same rows.
                std::memcpy(at, px, static_cast<std::size_t>(lanes) * 4);
            }
        }
    }
    // All sixteen lanes must still be 0, which sets all sixteen mask bits.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) == 0xFFFF;
}

packed_expand_fn packed_expander() {
    // The processor is asked on the first call only; later calls return the stored choice.
    static const packed_expand_fn chosen =
        __builtin_cpu_supports("ssse3") ? expand_packed_ssse3 : expand_packed_scalar;
    return chosen;
}

} // namespace vask
