/*
 * Converts pixels between formats through a transform chosen once per format pair. init checks
 * both formats, builds the table the chosen function needs and stores the two together;
 * translate_rect and translate_buffer then work out addresses and sizes and call it. Each table
 * layout is an agreement between a builder and its transform, so both have to change together.
 * Transforms count strides in pixels, while translate_rect and translate_buffer take them in
 * bytes. For a client with a colour map, init may also leave in pending_ the colours that belong
 * to the translated indices.
 */
#include "codec/server/pixel_translator.h"

#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

const tarq::log_ctx translate_log("translate");

// Six levels per channel make 216 colours, which fit an 8-bit index; seven would make 343.
constexpr uint32_t cube_levels = 6;
// The wire carries 16-bit maxima; three-table forms hold max + 1 entries per channel.
constexpr uint32_t max_channel_max = 65535;

// Frame and client buffers are plain bytes at any alignment: every pixel
// access goes through memcpy, which compiles to one load or store.
template <class T> inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T> inline void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

template <class T> T swap_bytes(T v) {
    if constexpr (sizeof(T) == 2)
        return static_cast<T>(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4)
        return static_cast<T>(__builtin_bswap32(v));
    else
        return v;
}

// ---- transforms --------------------------------------------------------------

void copy_transform(const void*, const PixelFormat& in, const uint8_t* src,
                    std::ptrdiff_t src_stride, const PixelFormat&, uint8_t* dst,
                    std::ptrdiff_t dst_stride, Size size) {
    // One pixel size serves both sides, because init picks this copy just for equal formats or for
    // 8-bit indices on both ends. Copying row by row leaves any gap between destination rows
    // untouched.
    const std::ptrdiff_t bytes = in.bpp / 8;
    const std::size_t row = static_cast<std::size_t>(size.w) * static_cast<std::size_t>(bytes);
    for (int32_t y = 0; y < size.h; ++y) {
        std::memcpy(dst, src, row);
        src += src_stride * bytes;
        dst += dst_stride * bytes;
    }
}

template <class In, class Out>
void simple_table_transform(const void* table, const PixelFormat&, const uint8_t* src,
                            std::ptrdiff_t src_stride, const PixelFormat&, uint8_t* dst,
                            std::ptrdiff_t dst_stride, Size size) {
    // The whole pixel value is the index, so the table must cover every value In can hold, 256 or
    // 65536 entries. The entries are already in the client's byte order and are stored as they
    // are.
    const Out* t = static_cast<const Out*>(table);
    for (int32_t y = 0; y < size.h; ++y) {
        for (int32_t x = 0; x < size.w; ++x)
            store<Out>(dst + x * sizeof(Out), t[load<In>(src + x * sizeof(In))]);
        src += src_stride * static_cast<std::ptrdiff_t>(sizeof(In));
        dst += dst_stride * static_cast<std::ptrdiff_t>(sizeof(Out));
    }
}

// Tables R, G, B one after the other; Entry is Out, or u32 cube multipliers
// followed by the cube's index table Q.
template <class In, class Out, bool Cube>
void three_table_transform(const void* table, const PixelFormat& in, const uint8_t* src,
                           std::ptrdiff_t src_stride, const PixelFormat&, uint8_t* dst,
                           std::ptrdiff_t dst_stride, Size size) {
    using Entry = std::conditional_t<Cube, uint32_t, Out>;
    const Entry* r = static_cast<const Entry*>(table);
    // Each channel table has max + 1 entries, for the values 0 to max. With 5-6-5 input g starts
    // at entry 32, b at 96 and q at 128. Without a cube q is just the end of the table and is not
    // read.
    const Entry* g = r + in.red.max + 1;
    const Entry* b = g + in.green.max + 1;
    const Entry* q = b + in.blue.max + 1;
    const uint32_t rs = in.red.shift, gs = in.green.shift, bs = in.blue.shift;
    const uint32_t rm = in.red.max, gm = in.green.max, bm = in.blue.max;
    for (int32_t y = 0; y < size.h; ++y) {
        for (int32_t x = 0; x < size.w; ++x) {
            const uint32_t p = load<In>(src + x * sizeof(In));
            // Client channels that do not overlap make this sum the same as an OR, also after the
            // entries were byte-swapped. With a cube the sum is the cube index, which q turns into
            // the client's pixel.
            const Entry v =
                static_cast<Entry>(r[(p >> rs) & rm] + g[(p >> gs) & gm] + b[(p >> bs) & bm]);
            if constexpr (Cube)
                store<Out>(dst + x * sizeof(Out), static_cast<Out>(q[v]));
            else
                store<Out>(dst + x * sizeof(Out), v);
        }
        src += src_stride * static_cast<std::ptrdiff_t>(sizeof(In));
        dst += dst_stride * static_cast<std::ptrdiff_t>(sizeof(Out));
    }
}

// Keeps the top bits of each channel without rounding, as lanes_565 does, so a pixel gets the same
// value in either loop. 0x00FF8040 has red 31, green 32 and blue 8, which makes 0xFC08.
inline uint16_t pixel_565(uint32_t p) {
    return static_cast<uint16_t>((((p >> 19) & 31) << 11) | (((p >> 10) & 63) << 5) |
                                 ((p >> 3) & 31));
}

// Four 32-bit pixels to 5-6-5 values, sign-extended in their 32-bit lanes so
// that the signed 32-to-16 pack keeps all 16 bits. One multiply-add moves
// red (top five bits of the high word) to bits 16-20 and blue (of the low
// word) to bits 5-9; green already sits at bits 10-15. A shift by 5 then
// gives the 5-6-5 value.
inline __m128i lanes_565(__m128i p) {
    const __m128i red_blue = _mm_and_si128(p, _mm_set1_epi32(0x00F800F8));
    const __m128i placed =
        _mm_madd_epi16(red_blue, _mm_set1_epi32(0x20000004)); // high x 8192, low x 4
    const __m128i v = _mm_or_si128(placed, _mm_and_si128(p, _mm_set1_epi32(0x0000FC00)));
    // Left by 11 and back by 16 is the shift by 5 that also copies bit 15 upwards. 0x00FF8040 is
    // 0x001F8100 in v and ends as 0xFFFFFC08, which packs to 0xFC08. A plain shift would leave
    // 0x0000FC08, and the signed pack would clamp that to 0x7FFF.
    return _mm_srai_epi32(_mm_slli_epi32(v, 11), 16);
}

void row_888_to_565(const uint8_t* src, uint8_t* dst, std::size_t n) {
    std::size_t i = 0;
    // Single pixels until dst is 16-byte aligned, as _mm_store_si128 requires; src may stay
    // unaligned. From an odd address steps of 2 never get there, so this loop then converts the
    // whole row.
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + 2 * i) & 15) != 0; ++i)
        store<uint16_t>(dst + 2 * i, pixel_565(load<uint32_t>(src + 4 * i)));
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 48));
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + 2 * i),
                        _mm_packs_epi32(lanes_565(a), lanes_565(b)));
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 16),
                        _mm_packs_epi32(lanes_565(c), lanes_565(d)));
    }
    // Eight pixels fill 16 bytes, so dst stays aligned here as well, and at most seven pixels are
    // left for the last loop.
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16));
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + 2 * i),
                        _mm_packs_epi32(lanes_565(a), lanes_565(b)));
    }
    for (; i < n; ++i)
        store<uint16_t>(dst + 2 * i, pixel_565(load<uint32_t>(src + 4 * i)));
}

void transform_888_to_565(const void*, const PixelFormat&, const uint8_t* src,
                          std::ptrdiff_t src_stride, const PixelFormat&, uint8_t* dst,
                          std::ptrdiff_t dst_stride, Size size) {
    for (int32_t y = 0; y < size.h; ++y) {
        row_888_to_565(src, dst, static_cast<std::size_t>(size.w));
        src += src_stride * 4;
        dst += dst_stride * 2;
    }
}

// ---- choosing a transform by pixel sizes ----------------------------------------

template <class In> pixel_translator::transform_fn simple_for(uint32_t out_bpp) {
    switch (out_bpp) {
    case 8:
        return simple_table_transform<In, uint8_t>;
    case 16:
        return simple_table_transform<In, uint16_t>;
    // Stands for 32 bits, as init refuses sizes other than 8, 16 and 32.
    default:
        return simple_table_transform<In, uint32_t>;
    }
}

template <class In, bool Cube> pixel_translator::transform_fn three_for(uint32_t out_bpp) {
    switch (out_bpp) {
    case 8:
        return three_table_transform<In, uint8_t, Cube>;
    case 16:
        return three_table_transform<In, uint16_t, Cube>;
    default:
        return three_table_transform<In, uint32_t, Cube>;
    }
}

pixel_translator::transform_fn simple_transform(uint32_t in_bpp, uint32_t out_bpp) {
    // For 8- and 16-bit input only: a single table for 32-bit pixels would need 2^32 entries, so
    // those go to three_transform.
    return in_bpp == 8 ? simple_for<uint8_t>(out_bpp) : simple_for<uint16_t>(out_bpp);
}

pixel_translator::transform_fn three_transform(uint32_t in_bpp, uint32_t out_bpp, bool cube) {
    if (in_bpp == 16)
        return cube ? three_for<uint16_t, true>(out_bpp) : three_for<uint16_t, false>(out_bpp);
    return cube ? three_for<uint32_t, true>(out_bpp) : three_for<uint32_t, false>(out_bpp);
}

// ---- table builders -------------------------------------------------------------

const PixelFormat::channel* channels(const PixelFormat& pf, int i) {
    // Red, green, blue is also the order in which the three tables follow each other, so
    // build_three_true, build_three_cube and three_table_transform all depend on it.
    const PixelFormat::channel* c[] = {&pf.red, &pf.green, &pf.blue};
    return c[i];
}

void require_native(const PixelFormat& in) {
    // Pixels are loaded in the processor's own order before shifting and masking, which gives
    // wrong channels for a big-endian frame. Single bytes have no order, and init's plain copies
    // do not come through here.
    if (in.bpp > 8 && in.big_endian) throw tarq::exception("inPF is not native endian");
}

// Storage for `count` entries of `bytes` bytes in u32 words.
template <class Out> Out* entries(std::vector<uint32_t>& table, std::size_t count) {
    // Rounded up to whole words: 256 two-byte entries take 128 words. Word storage is aligned for
    // each entry size in use, and assign ends the life of earlier pointers into the table.
    table.assign((count * sizeof(Out) + 3) / 4, 0);
    return reinterpret_cast<Out*>(table.data());
}

template <class Out> Out out_value(uint64_t v, const PixelFormat& out) {
    const Out o = static_cast<Out>(v);
    // Swapping while the table is built spares the pixel loops all byte-order work.
    return out.big_endian ? swap_bytes(o) : o;
}

uint32_t scale(uint64_t v, uint64_t out_max, uint64_t in_max) {
    // Rounds to nearest and maps the full input value to the full output value: 16 of 31 becomes
    // (16 x 255 + 15) / 31 = 132 of 255, and 31 becomes 255. in_max must not be 0, as it is the
    // divisor.
    return static_cast<uint32_t>((v * out_max + in_max / 2) / in_max);
}

template <class Out>
void build_simple_true(std::vector<uint32_t>& table, const PixelFormat& in,
                       const PixelFormat& out) {
    // Covers every bit pattern, not just the used channel bits, because the transform indexes with
    // the raw pixel. A pixel with unused bits set still finds its colour, since the masks below
    // drop them.
    const std::size_t n = std::size_t{1} << in.bpp;
    Out* t = entries<Out>(table, n);
    for (std::size_t p = 0; p < n; ++p) {
        uint64_t v = 0;
        for (int c = 0; c < 3; ++c) {
            const PixelFormat::channel& i = *channels(in, c);
            const PixelFormat::channel& o = *channels(out, c);
            v |= uint64_t{scale((p >> i.shift) & i.max, o.max, i.max)} << o.shift;
        }
        t[p] = out_value<Out>(v, out);
    }
}

template <class Out>
void build_simple_palette(std::vector<uint32_t>& table, const ColorMap* map,
                          const PixelFormat& out) {
    constexpr std::size_t n = 256;
    Out* t = entries<Out>(table, n);
    for (std::size_t p = 0; p < n; ++p) {
        // Reset for each index, so without a map every index turns black.
        uint16_t rgb[3] = {0, 0, 0};
        if (map) map->lookup(static_cast<uint32_t>(p), rgb[0], rgb[1], rgb[2]);
        uint64_t v = 0;
        for (int c = 0; c < 3; ++c) {
            const PixelFormat::channel& o = *channels(out, c);
            // Map colours are 16-bit, hence 65535 as the input range and 32767 for rounding. With
            // max 31, an intensity of 32768 gives 1048575 / 65535 = 16.
            v |= ((uint64_t{o.max} * rgb[c] + 32767) / 65535) << o.shift;
        }
        t[p] = out_value<Out>(v, out);
    }
}

template <class Out>
void build_three_true(std::vector<uint32_t>& table, const PixelFormat& in, const PixelFormat& out) {
    // One extra entry per channel, as values run from 0 to max: three 8-bit channels need 765 + 3
    // = 768.
    Out* t = entries<Out>(table, std::size_t{in.red.max} + in.green.max + in.blue.max + 3);
    for (int c = 0; c < 3; ++c) {
        const PixelFormat::channel& i = *channels(in, c);
        const PixelFormat::channel& o = *channels(out, c);
        for (uint64_t k = 0; k <= i.max; ++k)
            *t++ = out_value<Out>(uint64_t{scale(k, o.max, i.max)} << o.shift, out);
    }
}

uint32_t cube_count(const ColorCube& cube, int c) {
    return c == 0 ? cube.count_red() : c == 1 ? cube.count_green() : cube.count_blue();
}

void build_simple_true_cube(std::vector<uint32_t>& table, const PixelFormat& in,
                            const ColorCube& cube) {
    const std::size_t n = std::size_t{1} << in.bpp;
    uint8_t* t = entries<uint8_t>(table, n);
    for (std::size_t p = 0; p < n; ++p) {
        uint32_t level[3];
        for (int c = 0; c < 3; ++c) {
            const PixelFormat::channel& i = *channels(in, c);
            // The highest level is the count less 1. With six levels an 8-bit 128 gives (128 x 5 +
            // 127) / 255 = 3, and 255 gives 5.
            level[c] = scale((p >> i.shift) & i.max, cube_count(cube, c) - 1, i.max);
        }
        // Entries are one byte wide, so the index has to stay below 256; the default cube ends at
        // 215.
        t[p] = static_cast<uint8_t>(cube.index(level[0], level[1], level[2]));
    }
}

void build_simple_palette_cube(std::vector<uint32_t>& table, const ColorMap* map,
                               const ColorCube& cube) {
    uint8_t* t = entries<uint8_t>(table, 256);
    for (uint32_t p = 0; p < 256; ++p) {
        uint16_t rgb[3] = {0, 0, 0};
        if (map) map->lookup(p, rgb[0], rgb[1], rgb[2]);
        uint32_t level[3];
        // Goes straight from palette index to cube index, each channel rounded to its nearest
        // level, so the transform needs one lookup per pixel.
        for (int c = 0; c < 3; ++c)
            level[c] =
                static_cast<uint32_t>((uint64_t{cube_count(cube, c) - 1} * rgb[c] + 32767) / 65535);
        t[p] = static_cast<uint8_t>(cube.index(level[0], level[1], level[2]));
    }
}

void build_three_cube(std::vector<uint32_t>& table, const PixelFormat& in, const ColorCube& cube) {
    // With these factors already in the entries, the transform only has to add. In a 6 x 6 x 6
    // cube they are 36, 6 and 1, and levels 2, 3 and 4 add up to 72 + 18 + 4 = 94.
    const uint32_t multiplier[3] = {cube.count_green() * cube.count_blue(), cube.count_blue(), 1};
    uint32_t* t = entries<uint32_t>(table, std::size_t{in.red.max} + in.green.max + in.blue.max +
                                               3 + cube.size());
    for (int c = 0; c < 3; ++c) {
        const PixelFormat::channel& i = *channels(in, c);
        for (uint64_t k = 0; k <= i.max; ++k)
            *t++ = scale(k, cube_count(cube, c) - 1, i.max) * multiplier[c];
    }
    // The index table follows directly after blue, where the transform expects q. Copying it also
    // keeps table_ usable after init's local cube is destroyed.
    std::memcpy(t, cube.table(), std::size_t{cube.size()} * sizeof(uint32_t));
}

template <class F> void by_out_size(uint32_t out_bpp, F&& f) {
    // The argument passed to f only carries a type: the callers' lambdas read it with decltype to
    // choose the entry type, and its value is not used.
    switch (out_bpp) {
    case 8:
        f(uint8_t{});
        break;
    case 16:
        f(uint16_t{});
        break;
    default:
        f(uint32_t{});
        break;
    }
}

// 32-bit pixels whose 8-bit channels only change bytes: the table holds the
// shuffle for four pixels, each output byte naming its input byte (0x80:
// none, left 0 as the three tables leave unused bits).
__attribute__((target("ssse3"))) void transform_byte_shuffle(const void* table, const PixelFormat&,
                                                             const uint8_t* src,
                                                             std::ptrdiff_t src_stride,
                                                             const PixelFormat&, uint8_t* dst,
                                                             std::ptrdiff_t dst_stride, Size size) {
    // The first four mask bytes describe pixel 0, so they are offsets within any single pixel, and
    // the loop for the remaining pixels can use them.
    const auto* order = static_cast<const uint8_t*>(table);
    // This function needs SSSE3, which byte_shuffle_between checks before init selects it.
    const __m128i shuffle = _mm_loadu_si128(static_cast<const __m128i*>(table));
    const std::size_t n = static_cast<std::size_t>(size.w);
    for (int32_t y = 0; y < size.h; ++y, src += src_stride * 4, dst += dst_stride * 4) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), _mm_shuffle_epi8(a, shuffle));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i + 16),
                             _mm_shuffle_epi8(b, shuffle));
        }
        for (; i < n; ++i)
            for (int k = 0; k < 4; ++k)
                dst[4 * i + k] = order[k] & 0x80 ? 0 : src[4 * i + order[k]];
    }
}

// The byte shuffle between two 32-bit true-colour formats of 8-bit
// channels on byte boundaries, as the 16-byte mask for four pixels; false
// for any other pair or a processor without SSSE3.
bool byte_shuffle_between(const PixelFormat& in, const PixelFormat& out, uint8_t (&mask)[16]) {
    auto bytewise = [](const PixelFormat& pf) {
        bool ok = pf.bpp == 32 && pf.true_colour;
        for (const PixelFormat::channel* c : {&pf.red, &pf.green, &pf.blue})
            ok = ok && c->max == 255 && c->shift % 8 == 0 && c->shift <= 24;
        return ok;
    };
    // Shift / 8 is the byte position of a channel only in little-endian pixels, so a big-endian
    // input is refused. A big-endian output is handled below by mirroring the position.
    if (!bytewise(in) || !bytewise(out) || in.big_endian || !__builtin_cpu_supports("ssse3"))
        return false;
    uint8_t order[4] = {0x80, 0x80, 0x80, 0x80};
    for (int c = 0; c < 3; ++c) {
        const uint32_t to = channels(out, c)->shift / 8;
        // For red at shift 16 going to shift 0 and blue the other way, with green kept at 8, order
        // becomes 2, 1, 0, 0x80. The second pixel's mask is then 6, 5, 4, 0x80.
        order[out.big_endian ? 3 - to : to] = static_cast<uint8_t>(channels(in, c)->shift / 8);
    }
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < 4; ++k)
            mask[4 * p + k] = order[k] & 0x80 ? 0x80 : static_cast<uint8_t>(4 * p + order[k]);
    return true;
}

bool is_bgr565(const PixelFormat& pf) {
    return pf.bpp == 16 && pf.depth == 16 && !pf.big_endian && pf.true_colour && pf.red.max == 31 &&
           pf.green.max == 63 && pf.blue.max == 31 && pf.red.shift == 11 && pf.green.shift == 5 &&
           pf.blue.shift == 0;
}

bool is_bgr888(const PixelFormat& pf) {
    return pf.bpp == 32 && pf.depth == 24 && !pf.big_endian && pf.true_colour &&
           pf.red.max == 255 && pf.green.max == 255 && pf.blue.max == 255 && pf.red.shift == 16 &&
           pf.green.shift == 8 && pf.blue.shift == 0;
}

void require_valid(const PixelFormat& pf) {
    bool ok = pixel_format_valid(pf);
    // Only true-colour formats are held to the limit, because the channel maxima are not used for
    // palette pixels.
    for (int c = 0; c < 3 && ok; ++c)
        ok = !pf.true_colour || channels(pf, c)->max <= max_channel_max;
    if (!ok) throw tarq::exception("invalid pixel format");
}

std::unique_ptr<color_map_entries> colour_map_from(const ColorMap& map, uint32_t count) {
    // Copies the colours out, so the result stays valid after the map is gone, which init relies
    // on for its local cube.
    auto entries = std::make_unique<color_map_entries>();
    entries->first = 0;
    entries->count = count;
    for (uint32_t i = 0; i < count; ++i)
        map.lookup(i, entries->entries[i].r, entries->entries[i].g, entries->entries[i].b);
    return entries;
}

} // namespace

// A count of 0 becomes 1, which keeps the divisions in lookup defined. A table passed in is
// borrowed and has to outlive the cube; without one the cube fills its own, where each index
// stands for itself.
ColorCube::ColorCube(uint32_t nr, uint32_t ng, uint32_t nb, const uint32_t* table)
    : nr_(nr ? nr : 1), ng_(ng ? ng : 1), nb_(nb ? nb : 1), table_(table) {
    if (!table_) {
        owned_.resize(size());
        for (uint32_t i = 0; i < size(); ++i)
            owned_[i] = i;
        table_ = owned_.data();
    }
}

void ColorCube::lookup(uint32_t i, uint16_t& r, uint16_t& g, uint16_t& b) const {
    // An index out of range leaves the outputs as they were, so a caller has to set them
    // beforehand.
    if (i >= size()) return;
    auto level = [](uint32_t c, uint32_t n) {
        // A channel with a single level gives 0 instead of dividing by n - 1 = 0.
        return n < 2 ? uint16_t{0}
                     : static_cast<uint16_t>((uint64_t{c} * 65535 + (n - 1) / 2) / (n - 1));
    };
    // Takes the index apart in the reverse order of the cube multipliers: 94 in a 6 x 6 x 6 cube
    // gives blue 4, then 15 gives green 3 and red 2. Blue 4 of 5 becomes 262142 / 5 = 52428.
    b = level(i % nb_, nb_);
    g = level((i / nb_) % ng_, ng_);
    r = level((i / nb_) / ng_, nr_);
}

void pixel_translator::init(const PixelFormat& in, const ColorMap* in_map, const PixelFormat& out,
                            const ColorCube* out_map) {
    in_ = in;
    out_ = out;
    out_map_ = out_map;
    // Cleared before the checks, so after a refused format the translate calls raise instead of
    // running an old transform on the new formats.
    transform_ = nullptr;
    pending_.reset();

    if (in.bpp != 8 && in.bpp != 16 && in.bpp != 32)
        throw tarq::exception("bpp in not 8, 16 or 32");
    if (out.bpp != 8 && out.bpp != 16 && out.bpp != 32)
        throw tarq::exception("bpp out not 8, 16 or 32");
    require_valid(in);
    require_valid(out);
    table_.clear();

    // A 16-bit frame uses one table of 65536 entries unless three are preferred, which for 5-6-5
    // hold 128 entries together.
    const bool simple_in = in.bpp == 8 || (in.bpp == 16 && !prefer_three_tables_);
    if (out.true_colour) {
        // Tested first, since equal formats need neither a table nor native byte order.
        if (in == out) {
            transform_ = copy_transform;
        } else if (in.true_colour && simple_in) {
            require_native(in);
            by_out_size(out.bpp, [&](auto o) { build_simple_true<decltype(o)>(table_, in, out); });
            transform_ = simple_transform(in.bpp, out.bpp);
        } else if (in.true_colour) {
            require_native(in);
            by_out_size(out.bpp, [&](auto o) { build_three_true<decltype(o)>(table_, in, out); });
            transform_ = three_transform(in.bpp, out.bpp, false);
            uint8_t shuffle[16];
            // Both shortcuts replace the three-table choice made above. The 5-6-5 one ignores the
            // table and cuts bits off where the tables round: red 7 becomes 0 here but (7 x 31 +
            // 127) / 255 = 1 through scale.
            if (is_bgr565(out) && is_bgr888(in)) {
                transform_ = transform_888_to_565;
                TARQ_LOG(translate_log, "optimizing bgr32=>bgr565");
            } else if (byte_shuffle_between(in, out, shuffle)) {
                // The mask takes the place of the three tables, so table_ and transform_ have to
                // be replaced together.
                table_.assign(sizeof shuffle / 4, 0);
                std::memcpy(table_.data(), shuffle, sizeof shuffle);
                transform_ = transform_byte_shuffle;
            }
        } else if (in.bpp == 8) {
            by_out_size(out.bpp,
                        [&](auto o) { build_simple_palette<decltype(o)>(table_, in_map, out); });
            transform_ = simple_transform(in.bpp, out.bpp);
        } else {
            throw tarq::exception("inPF has colorMap but not 8bpp");
        }
        return;
    }

    if (out.bpp != 8) throw tarq::exception("outPF has color map but not 8bpp");
    if (in.true_colour) {
        std::unique_ptr<ColorCube> own;
        // Lives only until init returns; the table builders and colour_map_from copy what they
        // need from it.
        if (!out_map) own = std::make_unique<ColorCube>(cube_levels, cube_levels, cube_levels);
        const ColorCube& cube = out_map ? *out_map : *own;
        require_native(in);
        if (simple_in) {
            build_simple_true_cube(table_, in, cube);
            transform_ = simple_transform(in.bpp, 8);
        } else {
            build_three_cube(table_, in, cube);
            transform_ = three_transform(in.bpp, 8, true);
        }
        // Only a cube made here produces colours to pass on; with the caller's cube pending_ stays
        // empty.
        if (own) pending_ = colour_map_from(*own, own->size());
    } else if (in.bpp == 8 && out_map) {
        build_simple_palette_cube(table_, in_map, *out_map);
        transform_ = simple_transform(8, 8);
    } else if (in.bpp == 8) {
        // Indices pass through unchanged, so they mean the right colours only with the frame's own
        // palette, which is left in pending_ when there is one.
        transform_ = copy_transform;
        if (in_map) pending_ = colour_map_from(*in_map, colour_map_size);
    } else {
        throw tarq::exception("inPF has colorMap but not 8bpp");
    }
}

void pixel_translator::translate_rect(const uint8_t* src, std::ptrdiff_t src_stride,
                                      const Rect& rect, uint8_t* dst,
                                      std::ptrdiff_t dst_stride) const {
    if (!transform_) tarq::raise_null_reference();
    if (!rect_valid(rect) || rect.w == 0 || rect.h == 0) return;
    const std::ptrdiff_t in_bytes = in_.bpp / 8;
    const std::ptrdiff_t out_bytes = out_.bpp / 8;
    // The rectangle's position applies to the source alone; its top-left pixel is written at dst
    // itself.
    const uint8_t* first =
        src + std::ptrdiff_t{rect.y} * src_stride + std::ptrdiff_t{rect.x} * in_bytes;
    // Byte strides are divided into pixel strides, so they must be whole multiples of the pixel
    // size, or the remainder is lost on every row.
    transform_(table_.data(), in_, first, src_stride / in_bytes, out_, dst, dst_stride / out_bytes,
               {rect.w, rect.h});
}

void pixel_translator::translate_buffer(const uint8_t* src, std::ptrdiff_t src_stride, uint8_t* dst,
                                        std::size_t dst_row_bytes, std::size_t pixel_count) const {
    if (!transform_) tarq::raise_null_reference();
    const std::size_t out_bytes = out_.bpp / 8;
    const std::size_t width = dst_row_bytes / out_bytes;
    if (width == 0) return;
    // Rounds down, so pixels of an incomplete last row are not translated. Rows of 6400 bytes at 4
    // bytes per pixel are 1600 wide; 4000 pixels then make 2 rows and leave out 800.
    const std::size_t height = pixel_count / width;
    // Size holds 32-bit signed values, and the casts below would cut off anything larger.
    if (width > INT32_MAX || height > INT32_MAX)
        throw tarq::exception("translate_buffer: image too large");
    transform_(table_.data(), in_, src, src_stride / static_cast<std::ptrdiff_t>(in_.bpp / 8), out_,
               dst, static_cast<std::ptrdiff_t>(width),
               {static_cast<int32_t>(width), static_cast<int32_t>(height)});
}

void pixel_translator::release() {
    // From here on the translate calls raise until init has run again.
    transform_ = nullptr;
    table_.clear();
    table_.shrink_to_fit();
    pending_.reset();
}

void convert_888_to_565(const uint32_t* src, uint16_t* dst, std::size_t n) {
    // The top byte of each source pixel is ignored, and dst needs room for n values. The row
    // function aligns dst by itself, so callers need not.
    row_888_to_565(reinterpret_cast<const uint8_t*>(src), reinterpret_cast<uint8_t*>(dst), n);
}

} // namespace vask
