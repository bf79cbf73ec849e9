#include "codec/client/rect_decoder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/client/jpeg_decompressor.h"
#include "codec/client/packed_palette.h"
#include "codec/common/clock.h"
#include "codec/common/cpixel.h"
#include "codec/common/stat_window.h"
#include "codec/common/stream/stream_in.h"
#include "codec/common/stream/stream_in_zip.h"
#include "foundation/base/exception.h"

namespace vask {

namespace {

constexpr int32_t tile_size = 64;
constexpr uint32_t tile_pixels = tile_size * tile_size;
constexpr uint32_t opaque = 0xFF000000u;
// Raw rectangles are converted in chunks of about this many pixels.
constexpr uint32_t raw_chunk_pixels = 16384;
constexpr uint32_t max_palette = 127;

// The inflated tile data: every read first checks what is left.
struct tile_bytes {
    const uint8_t* p;
    const uint8_t* end;

    void need(std::size_t n) const {
        if (static_cast<std::size_t>(end - p) < n) throw tarq::exception("no more data");
    }
    uint8_t u8() {
        need(1);
        return *p++;
    }
};

// 5-6-5 pixels widened by repeating each channel's top bits, from two tables
// indexed by the low and the high byte: green's six bits span both bytes,
// but the bits each byte contributes to its widened value do not overlap.
struct widen_565_tables {
    uint32_t low[256];
    uint32_t high[256];
};

constexpr widen_565_tables make_widen_565() {
    widen_565_tables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t blue = b & 31, green_low = b >> 5;
        t.low[b] = ((blue << 3) | (blue >> 2)) | (green_low << 2) << 8;
        const uint32_t red = b >> 3, green_high = b & 7;
        t.high[b] =
            opaque | ((red << 3) | (red >> 2)) << 16 | ((green_high << 5) | (green_high >> 1)) << 8;
    }
    return t;
}

constexpr widen_565_tables widen_565 = make_widen_565();

// A pixel of B bytes on the wire (B = 3: Offset 0 for the low, 1 for the
// high three bytes of the stored pixel) as 0xFFRRGGBB.
template <uint32_t B, uint32_t Offset> struct wire_pixel {
    static constexpr uint32_t bytes = B;
    static uint32_t read(const uint8_t* p, const uint32_t* palette) {
        if constexpr (B == 1)
            return palette[p[0]];
        else if constexpr (B == 2)
            return widen_565.low[p[0]] | widen_565.high[p[1]];
        else if constexpr (B == 4) {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v | opaque;
        } else {
            return widen(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16);
        }
    }
    static uint32_t widen(uint32_t v) { return (Offset ? v << 8 : v) | opaque; }
};

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

template <class Pixel>
void convert_row(const uint8_t* in, uint32_t* out, std::size_t n, const uint32_t* palette) {
    std::size_t i = 0;
    if constexpr (Pixel::bytes == 3) {
        // Four 3-byte pixels from three 4-byte loads (little-endian), none past
        // the row: most of a photo's tiles are raw pixels.
        for (; i + 4 <= n; i += 4, in += 12) {
            const uint32_t a = load32(in), b = load32(in + 4), c = load32(in + 8);
            out[i] = Pixel::widen(a & 0xFFFFFF);
            out[i + 1] = Pixel::widen(a >> 24 | (b & 0xFFFF) << 8);
            out[i + 2] = Pixel::widen(b >> 16 | (c & 0xFF) << 16);
            out[i + 3] = Pixel::widen(c >> 8);
        }
    }
    for (; i < n; ++i, in += Pixel::bytes)
        out[i] = Pixel::read(in, palette);
}

// Run lengths: 1 plus bytes summed while each is 255; never past the tile.
uint32_t run_length(tile_bytes& in, uint32_t left) {
    uint32_t length = 1;
    for (;;) {
        const uint8_t b = in.u8();
        length += b;
        if (length > left) throw tarq::exception("ZRLE: run past end of tile");
        if (b != 255) return length;
    }
}

uint8_t palette_index(uint32_t index, uint32_t size) {
    if (index >= size) throw tarq::exception("ZRLE: palette index out of range");
    return static_cast<uint8_t>(index);
}

uint32_t index_bits(uint32_t palette_size) {
    return palette_size < 3 ? 1 : palette_size < 5 ? 2 : palette_size < 17 ? 4 : 8;
}

// Runs of text are short: four pixels per store, the last store overlapping
// the one before rather than a loop over the pixels left.
void fill_pixels(uint32_t* p, uint32_t n, uint32_t colour) {
#if defined(__SSE2__)
    if (n >= 4) {
        const __m128i v = _mm_set1_epi32(static_cast<int>(colour));
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
        if (i < n) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 4), v);
        return;
    }
#endif
    std::fill_n(p, n, colour);
}

// Writes a tile's pixels in drawing order into rows `stride` pixels apart.
class tile_cursor {
  public:
    tile_cursor(uint32_t* out, std::size_t stride, uint32_t tw)
        : row_(out), stride_(stride), tw_(tw) {}

    void put(uint32_t colour, uint32_t length) {
        while (length) {
            const uint32_t n = std::min(length, tw_ - x_);
            fill_pixels(row_ + x_, n, colour);
            length -= n;
            x_ += n;
            if (x_ == tw_) {
                x_ = 0;
                row_ += stride_;
            }
        }
    }

  private:
    uint32_t* row_;
    std::size_t stride_;
    uint32_t tw_;
    uint32_t x_ = 0;
};

// Rows of tiles: the tiles that are not solid are assembled side by side in
// a band as wide as the rectangle and stored with one put per run of
// neighbouring tiles, so a row without solid tiles is one put; a solid tile
// is filled at once.
template <uint32_t B, uint32_t Offset>
void decode_tiles(tile_bytes in, const Rect& rect, decode_frame& frame, const uint32_t* table) {
    using px = wire_pixel<B, Offset>;
    uint32_t palette[max_palette];
    const packed_expand_fn expand = packed_expander();
    const std::size_t stride = static_cast<std::size_t>(rect.w);
    // Made at the first tile that is not solid; every pixel of it is
    // written before it is stored, so it is not cleared.
    std::unique_ptr<uint32_t[]> band;
    for (int32_t ty = 0; ty < rect.h; ty += tile_size) {
        const int32_t th = std::min(tile_size, rect.h - ty);
        int32_t run = -1; // the first tile of the run not yet stored
        auto store_run = [&](int32_t end) {
            if (run < 0) return;
            frame.put({rect.x + run, rect.y + ty, end - run, th}, band.get() + run, stride * 4);
            run = -1;
        };
        for (int32_t tx = 0; tx < rect.w; tx += tile_size) {
            const int32_t tw = std::min(tile_size, rect.w - tx);
            const uint32_t n = static_cast<uint32_t>(tw * th);
            const uint8_t s = in.u8();
            const uint32_t size = s & 127;
            in.need(std::size_t{size} * B);
            for (uint32_t i = 0; i < size; ++i, in.p += B)
                palette[i] = px::read(in.p, table);

            if (size == 1) {
                store_run(tx);
                frame.fill({rect.x + tx, rect.y + ty, tw, th}, palette[0]);
                continue;
            }
            if (!band)
                band.reset(
                    new uint32_t[stride * static_cast<std::size_t>(std::min(tile_size, rect.h))]);
            uint32_t* tile = band.get() + tx;
            if ((s & 128) && size > 0) {
                tile_cursor out(tile, stride, static_cast<uint32_t>(tw));
                for (uint32_t left = n; left > 0;) {
                    const uint8_t c = in.u8();
                    const uint32_t colour = palette[palette_index(c & 127u, size)];
                    const uint32_t length = (c & 128) ? run_length(in, left) : 1;
                    out.put(colour, length);
                    left -= length;
                }
            } else if (s & 128) {
                tile_cursor out(tile, stride, static_cast<uint32_t>(tw));
                for (uint32_t left = n; left > 0;) {
                    in.need(B);
                    const uint32_t colour = px::read(in.p, table);
                    in.p += B;
                    const uint32_t length = run_length(in, left);
                    out.put(colour, length);
                    left -= length;
                }
            } else if (size > 1) {
                const uint32_t bits = index_bits(size);
                const std::size_t row_bytes = (static_cast<std::size_t>(tw) * bits + 7) / 8;
                in.need(row_bytes * static_cast<std::size_t>(th));
                if (!expand({in.p, tw, th, bits, palette, size}, tile, stride))
                    throw tarq::exception("ZRLE: palette index out of range");
                in.p += row_bytes * static_cast<std::size_t>(th);
            } else {
                in.need(std::size_t{n} * B);
                for (int32_t y = 0; y < th; ++y, in.p += std::size_t{B} * tw)
                    convert_row<px>(in.p, tile + stride * y, static_cast<std::size_t>(tw), table);
            }
            if (run < 0) run = tx;
        }
        store_run(rect.w);
    }
}

// The most bytes the tile data of rect can take: every tile with a full
// palette and one run per pixel.
uint64_t max_zrle_bytes(const Rect& rect, uint32_t b) {
    const uint64_t tiles = ((uint64_t(rect.w) + tile_size - 1) / tile_size) *
                           ((uint64_t(rect.h) + tile_size - 1) / tile_size);
    return tiles * (1 + uint64_t{max_palette} * b) + rect_area(rect) * (b + 1);
}

uint64_t since(int64_t start) {
    const int64_t t = clock_us() - start;
    return t > 0 ? static_cast<uint64_t>(t) : 0;
}

void record(stat_window* window, running_mean& mean, tarq::metric::stats_ifc* histogram,
            uint64_t time, uint64_t area) {
    add_stage_time(histogram, static_cast<int64_t>(time));
    if (window) window->add(time);
    mean.add(static_cast<int64_t>(time), area);
}

Rect drawable(const Rect& rect) {
    return rect_valid(rect) ? rect : Rect{rect.x, rect.y, 0, 0};
}

} // namespace

rect_decoder_state::rect_decoder_state() : jpeg(std::make_unique<jpeg_decompressor>()) {}

rect_decoder_state::~rect_decoder_state() = default;

void require_rect_in_frame(const decode_frame& frame, const Rect& rect) {
    if (rect_area(rect) == 0) return;
    const Size s = frame.size();
    if (rect.x < 0 || rect.y < 0 || rect_right(rect) > s.w || rect_bottom(rect) > s.h)
        throw tarq::exception("rect outside frame");
}

void decode_raw_rect(rect_decoder_state& state, const Rect& given, stream_in& in,
                     decode_frame& frame) {
    const Rect rect = drawable(given);
    const uint32_t bpp = state.format.bpp;
    const uint64_t total = ((uint64_t(rect.w) * bpp) >> 3) * uint64_t(rect.h);
    require_rect_in_frame(frame, rect);
    in.check(total);
    if ((bpp == 8 || bpp == 16 || bpp == 32) && total > 0) {
        // At least one row per chunk, however wide the rectangle.
        const int32_t rows =
            std::max<int32_t>(1, static_cast<int32_t>(raw_chunk_pixels / uint32_t(rect.w)));
        std::vector<uint32_t> buffer(static_cast<std::size_t>(rows) * rect.w);
        const uint8_t* src = in.position();
        const std::size_t bytes = bpp / 8;
        for (int32_t y = 0; y < rect.h; y += rows) {
            const int32_t n = std::min(rows, rect.h - y);
            const std::size_t count = static_cast<std::size_t>(n) * rect.w;
            if (bpp == 8)
                convert_row<wire_pixel<1, 0>>(src, buffer.data(), count, state.palette);
            else if (bpp == 16)
                convert_row<wire_pixel<2, 0>>(src, buffer.data(), count, state.palette);
            else
                convert_row<wire_pixel<4, 0>>(src, buffer.data(), count, state.palette);
            frame.put(Rect{rect.x, rect.y + y, rect.w, n}, buffer.data(),
                      static_cast<std::size_t>(rect.w) * 4);
            src += count * bytes;
        }
    }
    in.skip(static_cast<int64_t>(total));
}

void decode_zrle_rect(rect_decoder_state& state, const Rect& given, stream_in& in) {
    static tarq::metric::stats_ifc* const inflate_histogram =
        stage_histogram("_vask.dec.zrle_times");
    static tarq::metric::stats_ifc* const tile_histogram = stage_histogram("_vask.dec.rle_times");
    if (!state.frame) tarq::raise_null_reference();
    const Rect rect = drawable(given);
    require_rect_in_frame(*state.frame, rect);
    const uint32_t bpp = state.format.bpp;
    const cpixel_layout cp = cpixel_for(state.format);

    int64_t start = clock_us();
    stream_in_zip zip(in, state.zrle_stream, max_zrle_bytes(rect, cp.bytes), &state.zrle_tiles);
    const std::size_t inflated = zip.check(0);
    const tile_bytes data{zip.position(), zip.position() + inflated};
    const uint64_t area = rect_area(rect);
    record(state.inflate_window, state.inflate_mean, inflate_histogram, since(start), area);

    start = clock_us();
    if (bpp == 8)
        decode_tiles<1, 0>(data, rect, *state.frame, state.palette);
    else if (bpp == 16)
        decode_tiles<2, 0>(data, rect, *state.frame, state.palette);
    else if (bpp == 32 && cp.bytes == 4)
        decode_tiles<4, 0>(data, rect, *state.frame, state.palette);
    else if (bpp == 32 && cp.offset == 0)
        decode_tiles<3, 0>(data, rect, *state.frame, state.palette);
    else if (bpp == 32)
        decode_tiles<3, 1>(data, rect, *state.frame, state.palette);
    record(state.tile_window, state.tile_mean, tile_histogram, since(start), area);
}

void decode_jpeg_rect(rect_decoder_state& state, const Rect& rect, stream_in& in) {
    if (!state.frame) tarq::raise_null_reference();
    if (!state.jpeg) state.jpeg = std::make_unique<jpeg_decompressor>();
    state.jpeg->decode(*state.frame, rect, in);
}

} // namespace vask
