/*
 * Cuts a rectangle of the frame into 64 x 64 tiles, writes each in the form estimated smallest,
 * and deflates the result into the connection's output. The RLE stage encodes rows of tiles on the
 * encoder's thread or over the pool, and a walk over the rows shortens the rectangle once the byte
 * budget is spent. The zlib stage must get that shortened rectangle, because its header has to
 * match the tiles encoded. The one compressor in rect_encoder_state carries over between
 * rectangles, so they must reach the client in the order they were deflated.
 */
#include "codec/server/zrle_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/common/clock.h"
#include "codec/common/coder_stats.h"
#include "codec/common/cpixel.h"
#include "codec/common/encodings.h"
#include "codec/common/messages.h"
#include "codec/common/stream/zlib_stream.h"
#include "codec/server/encode_context.h"
#include "codec/server/pixel_translator.h"
#include "codec/server/rect_encoder_state.h"
#include "codec/server/zrle_palette.h"
#include "foundation/base/exception.h"
#include "foundation/task/parallel_for.h"

namespace vask {

namespace {

constexpr int32_t tile_size = 64;
constexpr uint32_t tile_pixels = tile_size * tile_size;
constexpr uint8_t subenc_rle = 128;
constexpr uint8_t subenc_solid = 1;
// Rectangles of this many pixels or more have their rows of tiles encoded on
// the codec's pool.
constexpr uint64_t parallel_rle_min_pixels = 256 * 1024;
// Subencoding, a full palette of 4-byte CPIXELs, raw data and the slack of
// run-length bytes and row padding that the estimates leave out.
constexpr std::size_t max_tile_bytes = 1 + 127 * 4 + tile_pixels * 4 + 512;

// The RLE output: tiles are written straight into reserved netbuf memory.
class rle_sink : public stream_out_nb {
  public:
    // The caller writes through the returned pointer without further checks, so n must cover the
    // largest result; advance then commits what was really used.
    uint8_t* room(std::size_t n) {
        check(n);
        return pos_;
    }
    void advance(std::size_t n) {
        pos_ += n;
        written_ += n;
    }
};

// Widths divide 8, so packed pixels never straddle a byte: 3 colours take 2 bits, 5 to 16 take 4.
// Callers ask for at most 16 colours.
uint32_t packed_bits(uint32_t palette_size) {
    return palette_size <= 1 ? 0 : palette_size == 2 ? 1 : palette_size <= 4 ? 2 : 4;
}

// Stores length - 1 as a sum of bytes that ends at the first byte below 255: 300 gives 255, 44 and
// 256 gives 255, 0. A length of 0 would wrap, so runs must hold at least one pixel.
inline uint8_t* put_run_length(uint8_t* o, uint32_t length) {
    uint32_t rest = length - 1;
    for (; rest >= 255; rest -= 255)
        *o++ = 255;
    *o++ = static_cast<uint8_t>(rest);
    return o;
}

// One tile analysed and written in one pass over its runs. B and Offset are
// the CPIXEL size and the first stored byte it takes.
template <class Pixel, uint32_t B, uint32_t Offset> class tile_coder {
  public:
    Pixel* pixels() { return px_; }

    // The tile's pixels are in pixels(), packed; answers the bytes written.
    std::size_t encode(int32_t tw, int32_t th, uint8_t* out) {
        // At most 4096, and at least 1: analyse reads the last pixel to build its sentinel.
        const uint32_t n = static_cast<uint32_t>(tw * th);
        analyse(n);
        const uint32_t size = palette_.size();
        uint8_t* o = out;
        // One colour needs no estimate: the tile is the subencoding byte and one CPIXEL, whatever
        // its size.
        if (size == 1) {
            *o++ = subenc_solid;
            return static_cast<std::size_t>(put_cpixel(o, px_[0]) - out);
        }

        // Raw size is the figure to beat. The comparisons below are strict, so on a tie the form
        // tried earlier stays.
        uint64_t estimate = uint64_t{n} * B;
        bool rle = false;
        bool palette = false;
        // A CPIXEL and one length byte per run or single pixel; the further length bytes of runs
        // above 255 are left out. With B = 3, 10 runs and 20 singles this is 4 * 30 = 120, against
        // 12288 raw for a full tile.
        const uint64_t plain_rle = uint64_t{B + 1} * (runs_ + singles_);
        if (plain_rle < estimate) {
            rle = true;
            estimate = plain_rle;
        }
        if (size <= zrle_palette<Pixel>::max_size) {
            // Runs cost an index and a length, singles just an index. The same tile with 4 colours
            // comes to 3 * 4 + 2 * 10 + 20 = 52 and beats plain RLE.
            const uint64_t palette_rle = uint64_t{B} * size + 2 * runs_ + singles_;
            if (palette_rle < estimate) {
                palette = rle = true;
                estimate = palette_rle;
            }
            if (size <= 16) {
                // Packed size depends on the pixel count, not the runs: 4 colours in a full tile
                // give 12 + 4096 * 2 / 8 = 1036. It wins on noisy tiles of few colours, and must
                // then clear the rle flag set above.
                const uint64_t packed = uint64_t{B} * size + uint64_t{n} * packed_bits(size) / 8;
                if (packed < estimate) {
                    palette = true;
                    rle = false;
                }
            }
        }

        *o++ = static_cast<uint8_t>((rle ? subenc_rle : 0) + (palette ? size : 0));
        // For 5 colours the byte just written is 5 when packed and 133 with runs. The colours
        // follow in insertion order, which is the order their indexes were given out in.
        if (palette)
            for (uint32_t i = 0; i < size; ++i)
                o = put_cpixel(o, palette_.colours()[i]);
        if (palette && rle)
            o = write_palette_rle(o);
        else if (palette)
            o = write_packed(o, tw, th, packed_bits(size));
        else if (rle)
            o = write_plain_rle(o);
        else
            o = write_raw(o, n);
        return static_cast<std::size_t>(o - out);
    }

  private:
    // Copies the pixel's bytes as they lie in memory, so the translator must already have put them
    // in the client's byte order. Offset 1 skips the first stored byte when the unused one comes
    // first.
    static uint8_t* put_cpixel(uint8_t* o, Pixel v) {
        std::memcpy(o, reinterpret_cast<const uint8_t*>(&v) + Offset, B);
        return o + B;
    }

    // Runs of equal pixels (a pixel equal to its successor starts one),
    // single pixels and the palette, together.
    void analyse(uint32_t n) {
        // The sentinel differs from the last pixel, which stops the inner loop below at n without
        // a bounds test. It is why px_ has one element more than a tile.
        px_[n] = static_cast<Pixel>(~px_[n - 1]);
        palette_.reset();
        runs_ = singles_ = count_ = 0;
        for (uint32_t i = 0; i < n;) {
            const Pixel v = px_[i];
            uint32_t j = i + 1;
            while (px_[j] == v)
                ++j;
            if (j - i > 1)
                ++runs_;
            else
                ++singles_;
            // A solid tile gives the longest run, 4096, which fits 16 bits.
            length_[count_] = static_cast<uint16_t>(j - i);
            // Looked up once per run, not per pixel. Beyond 127 colours insert answers 255, but
            // size() is then 128 and encode chooses no form that reads the indexes.
            index_[count_] = palette_.insert(v);
            ++count_;
            i = j;
        }
    }

    uint8_t* write_raw(uint8_t* o, uint32_t n) {
        // When the CPIXEL is the whole pixel, the packed tile is already in wire form and is
        // copied in one go.
        if constexpr (B == sizeof(Pixel)) {
            std::memcpy(o, px_, std::size_t{n} * B);
            return o + std::size_t{n} * B;
        } else {
            for (uint32_t i = 0; i < n; ++i)
                o = put_cpixel(o, px_[i]);
            return o;
        }
    }

    // Takes each colour from the run's first pixel instead of the palette, as this form must also
    // work for tiles with too many colours for one.
    uint8_t* write_plain_rle(uint8_t* o) {
        uint32_t at = 0;
        for (uint32_t k = 0; k < count_; ++k) {
            o = put_cpixel(o, px_[at]);
            o = put_run_length(o, length_[k]);
            at += length_[k];
        }
        return o;
    }

    uint8_t* write_palette_rle(uint8_t* o) {
        for (uint32_t k = 0; k < count_; ++k) {
            const uint8_t index = index_[k];
            const uint32_t length = length_[k];
            // Two equal pixels are written as two indexes, the same 2 bytes an index and a length
            // would take. Indexes stay below 127, so the top bit is free to mark a longer run.
            if (length <= 2) {
                *o++ = index;
                if (length == 2) *o++ = index;
            } else {
                *o++ = static_cast<uint8_t>(index | subenc_rle);
                o = put_run_length(o, length);
            }
        }
        return o;
    }

    uint8_t* write_packed(uint8_t* o, int32_t tw, int32_t th, uint32_t bits) {
        // Runs may cross line ends while packed lines start on a fresh byte, so the runs are first
        // expanded to one index per pixel.
        uint8_t* index = px_index_;
        for (uint32_t k = 0; k < count_; ++k) {
            std::memset(index, index_[k], length_[k]);
            index += length_[k];
        }
        const uint8_t* in = px_index_;
        for (int32_t y = 0; y < th; ++y) {
            uint32_t byte = 0;
            uint32_t filled = 0;
            for (int32_t x = 0; x < tw; ++x) {
                // The leftmost pixel ends up in the highest bits: at 2 bits, indexes 1, 2, 0, 3
                // become 0x63.
                byte = (byte << bits) | *in++;
                filled += bits;
                if (filled == 8) {
                    *o++ = static_cast<uint8_t>(byte);
                    byte = filled = 0;
                }
            }
            // A line that ends inside a byte is padded with low zero bits: 5 pixels of 1 bit are
            // shifted up by 3.
            if (filled) *o++ = static_cast<uint8_t>(byte << (8 - filled));
        }
        return o;
    }

    Pixel px_[tile_pixels + 1]; // one more for the sentinel
    uint16_t length_[tile_pixels];
    uint8_t index_[tile_pixels];
    uint8_t px_index_[tile_pixels];
    zrle_palette<Pixel> palette_;
    uint32_t runs_ = 0;
    uint32_t singles_ = 0;
    uint32_t count_ = 0;
};

// Without a context budget the fixed limit applies. Otherwise it is what the update has left, so
// 100000 with 40000 written gives 60000. A spent budget becomes 1, and the first row of tiles
// still goes out because rows are charged after they are encoded.
int64_t initial_budget(const rect_encoder_state& state, const encode_context& context) {
    constexpr int64_t limit = static_cast<int64_t>(zrle_max_rle_bytes);
    if (context.budget <= 0) return limit;
    const int64_t left =
        int64_t{context.budget} - static_cast<int64_t>(state.written_this_update());
    return left > 0 ? std::min(left, limit) : 1;
}

// One row of tiles (64 lines from ty) into sink; answers what the row takes
// from the budget: half of each tile's bytes.
template <class Pixel, uint32_t B, uint32_t Offset>
int64_t encode_tile_row(const encode_context& context, const Rect& rect, int64_t ty,
                        tile_coder<Pixel, B, Offset>& coder, rle_sink& sink) {
    const int64_t right = rect_right(rect);
    // The last row may be lower: a height of 100 gives rows of 64 and 36 lines.
    const int32_t th = static_cast<int32_t>(std::min<int64_t>(tile_size, rect_bottom(rect) - ty));
    int64_t cost = 0;
    for (int64_t tx = rect.x; tx < right; tx += tile_size) {
        const int32_t tw = static_cast<int32_t>(std::min<int64_t>(tile_size, right - tx));
        // The context's dx and dy move the rect's coordinates to where its pixels lie in the
        // source data; the rect itself keeps the coordinates used for the header.
        const Rect source{static_cast<int32_t>(tx + context.dx),
                          static_cast<int32_t>(ty + context.dy), tw, th};
        context.translator->translate_rect(context.data, context.stride, source,
                                           reinterpret_cast<uint8_t*>(coder.pixels()),
                                           static_cast<std::ptrdiff_t>(tw * sizeof(Pixel)));
        // encode does no bounds checks, so room for the worst tile is reserved first and the sink
        // then moves on by the bytes really written.
        const std::size_t bytes = coder.encode(tw, th, sink.room(max_tile_bytes));
        sink.advance(bytes);
        cost += static_cast<int64_t>(bytes / 2);
    }
    return cost;
}

// Rows are taken in order until the budget is spent: rect is cut after the
// row that spent it, and the answer is whether rows were left over.
class row_walk {
  public:
    // Keeps a reference to the caller's rect, which take shortens.
    row_walk(Rect& rect, int64_t budget) : rect_(rect), budget_(budget) {}
    // false: the rect ends with the row at ty.
    bool take(int64_t ty, int64_t cost) {
        budget_ -= cost;
        // A budget of exactly 0 still lets the next row in.
        if (budget_ >= 0) return true;
        // The old bottom must be compared before h changes. For y = 0 and h = 200, a budget spent
        // in the row at 64 gives row_end 128, so h becomes 128 and rows count as left over.
        const int64_t row_end = std::min<int64_t>(ty + tile_size, rect_bottom(rect_));
        cut_ = row_end != rect_bottom(rect_);
        rect_.h = static_cast<int32_t>(row_end - rect_.y);
        return false;
    }
    // False only if the budget ran out in the last row, where nothing was cut.
    bool result() const { return budget_ >= 0 || cut_; }

  private:
    Rect& rect_;
    int64_t budget_;
    bool cut_ = false;
};

template <class Pixel, uint32_t B, uint32_t Offset>
bool encode_tiles(const encode_context& context, Rect& rect, int64_t budget, netbuf& out) {
    // With 4-byte pixels the coder holds over 50 KB of scratch arrays, so it lives on the heap and
    // is reused for every tile here.
    auto coder = std::make_unique<tile_coder<Pixel, B, Offset>>();
    rle_sink sink;
    row_walk walk(rect, budget);
    const int64_t bottom = rect_bottom(rect);
    for (int64_t ty = rect.y; ty < bottom; ty += tile_size)
        if (!walk.take(ty, encode_tile_row(context, rect, ty, *coder, sink))) break;
    netbuf written = sink.take_buffer();
    out.splice_back(written);
    return walk.result();
}

// Rows of tiles side by side on the pool, each into its own buffer, then
// walked in order against the budget exactly as one pass would.
template <class Pixel, uint32_t B, uint32_t Offset>
bool encode_tile_rows_in_parallel(const encode_context& context, const tarq::executor_pair& pool,
                                  Rect& rect, int64_t budget, netbuf& out) {
    // Rounded up, so a height of 130 makes 3 rows.
    const std::size_t rows =
        static_cast<std::size_t>((int64_t{rect.h} + tile_size - 1) / tile_size);
    std::vector<netbuf> bytes(rows);
    std::vector<int64_t> costs(rows);
    const Rect whole = rect;
    // Tasks share no mutable state: each has its own coder and sink and stores its result under
    // its own row number.
    tarq::parallel_for(pool, rows, tarq::parallel_width(), [&](std::size_t i) {
        auto coder = std::make_unique<tile_coder<Pixel, B, Offset>>();
        rle_sink sink;
        costs[i] = encode_tile_row(context, whole, whole.y + int64_t{tile_size} * int64_t(i),
                                   *coder, sink);
        bytes[i] = sink.take_buffer();
    });
    // rows_in_parallel demands no context budget, so here just the fixed limit can cut the rect.
    row_walk walk(rect, budget);
    for (std::size_t i = 0; i < rows; ++i) {
        // Spliced before take, since the row that spends the budget still belongs to the rect.
        // Later rows are dropped although already encoded.
        out.splice_back(bytes[i]);
        if (!walk.take(whole.y + int64_t{tile_size} * int64_t(i), costs[i])) break;
    }
    return walk.result();
}

// Worth splitting: enough tiles to spread, and no budget that would likely
// throw most rows away.
bool rows_in_parallel(const encode_context& context, const tarq::executor_pair& pool,
                      const Rect& rect) {
    // One row cannot be split. 512 x 512 just reaches the pixel minimum, while 640 x 400 stays on
    // the encoder's thread.
    return pool && context.budget <= 0 && rect.h > tile_size &&
           rect_area(rect) >= parallel_rle_min_pixels;
}

template <class Pixel, uint32_t B, uint32_t Offset>
bool encode_rect_tiles(const encode_context& context, const tarq::executor_pair& pool, Rect& rect,
                       int64_t budget, netbuf& out) {
    if (rows_in_parallel(context, pool, rect))
        return encode_tile_rows_in_parallel<Pixel, B, Offset>(context, pool, rect, budget, out);
    return encode_tiles<Pixel, B, Offset>(context, rect, budget, out);
}

// Moving start to now lets successive calls time successive stages. A clock that stepped back
// counts as 0 instead of wrapping to a huge value.
uint64_t elapsed_since(int64_t& start) {
    const int64_t now = clock_us();
    const int64_t t = now - start;
    start = now;
    return t > 0 ? static_cast<uint64_t>(t) : 0;
}

uint32_t client_cpixel_bytes(const encode_context& context) {
    return cpixel_for(context.translator->out_format()).bytes;
}

bool client_bpp_supported(const encode_context& context) {
    const uint32_t bpp = context.translator->out_format().bpp;
    return bpp == 8 || bpp == 16 || bpp == 32;
}

// Both stages for one rectangle; rect is shortened when the budget cuts it.
bool send_one(rect_encoder_state& state, encode_context& context, Rect& rect,
              const Point* position) {
    int64_t start = clock_us();
    netbuf rle;
    // May shorten rect, so it has to run before the header is written. The write follows even on
    // false, which for an unsupported format means an empty rectangle.
    const bool result = zrle_encode_rect(state, context, rect, rle);
    zrle_write_rect(state, context, rect, start, rle, position);
    return result;
}

} // namespace

// Counts raw tiles, the worst case: one byte per full tile plus 64 lines of pixels, then an
// allowance for growth. Width 1920 at 4 bytes gives 30 + 491520, and 491637 with the allowance.
bool zrle_row_fits(int64_t w, uint32_t b) {
    const uint64_t s = static_cast<uint64_t>(w >> 6) + uint64_t{64} * b * static_cast<uint64_t>(w);
    return s + ((s + 1) >> 15) * 5 + 12 <= zrle_max_rle_bytes;
}

int32_t zrle_max_strip_width(uint32_t b) {
    // The division ignores the extra bytes, so the loop steps back by whole tiles. At 4 bytes it
    // starts from 16384, which does not fit, and ends at 16320; at 3 bytes 21824 fits at once.
    int32_t w = static_cast<int32_t>(zrle_max_rle_bytes / (uint64_t{64} * b)) & ~(tile_size - 1);
    while (w > tile_size && !zrle_row_fits(w, b))
        w -= tile_size;
    return w;
}

bool zrle_encode_rect(rect_encoder_state& state, encode_context& context, Rect& rect, netbuf& out) {
    if (!context.translator) tarq::raise_null_reference();
    if (!client_bpp_supported(context)) return false;
    // Answered before the width and frame checks, so an empty rect does not throw wherever it
    // lies.
    if (rect.w <= 0 || rect.h <= 0) return true;
    const cpixel_layout cp = cpixel_for(context.translator->out_format());
    if (!zrle_row_fits(rect.w, cp.bytes))
        throw tarq::exception("ZRLE: not enough space for first line?");
    require_rect_in_context(context, rect);
    const int64_t budget = initial_budget(state, context);
    const tarq::executor_pair& pool = state.coder_pool;
    // CPIXEL size and offset become template arguments, which gives the per-pixel copies a
    // constant length. 32-bit formats use uint32_t pixels even when 3 bytes are sent.
    switch (context.translator->out_format().bpp) {
    case 8:
        return encode_rect_tiles<uint8_t, 1, 0>(context, pool, rect, budget, out);
    case 16:
        return encode_rect_tiles<uint16_t, 2, 0>(context, pool, rect, budget, out);
    default:
        if (cp.bytes == 4)
            return encode_rect_tiles<uint32_t, 4, 0>(context, pool, rect, budget, out);
        if (cp.offset == 0)
            return encode_rect_tiles<uint32_t, 3, 0>(context, pool, rect, budget, out);
        return encode_rect_tiles<uint32_t, 3, 1>(context, pool, rect, budget, out);
    }
}

void zrle_write_rect(rect_encoder_state& state, encode_context& context, const Rect& rect,
                     int64_t& start, netbuf& rle, const Point* position) {
    static tarq::metric::stats_ifc* const rle_histogram = stage_histogram("_vask.enc.rle_times");
    static tarq::metric::stats_ifc* const zrle_histogram = stage_histogram("_vask.enc.zrle_times");

    const uint64_t area = rect_area(rect);
    // Taken first, so that the time since the caller's start is the RLE stage's and the next
    // reading covers zlib alone.
    const uint64_t rle_time = elapsed_since(start);
    add_stage_time(rle_histogram, static_cast<int64_t>(rle_time));
    state.rle_pixels.add(area);
    state.rle_times.add(rle_time);
    // Read before rle is handed to the zip writer below.
    state.rle_bytes.add(rle.size());
    state.rle_mean.add(static_cast<int64_t>(rle_time), area);

    netbuf compressed;
    // Nothing goes through zlib for no data: a bare sync flush would make a
    // rectangle whose tiles the client cannot find.
    if (!rle.empty()) {
        // Uses the connection's continuing stream: the client inflates each rectangle with the
        // state left by those before it.
        zip_writer zip(state.zrle_compressor);
        zip.write_flushed(rle, state.coder_pool);
        compressed.swap(zip.output());
    }
    const uint64_t zlib_time = elapsed_since(start);
    add_stage_time(zrle_histogram, static_cast<int64_t>(zlib_time));
    state.zrle_times.add(zlib_time);
    state.zrle_bytes.add(compressed.size());
    state.zrle_mean.add(static_cast<int64_t>(zlib_time), area);

    if (compressed.empty()) {
        write_rect_header(*state.out, Rect{0, 0, 0, 0}, enc_raw);
    } else {
        if (compressed.size() > UINT32_MAX) throw tarq::exception("zlib_stream: deflate failed");
        // position changes where the client draws the rectangle, not its size or the pixels read.
        const Rect placed = position ? Rect{position->x, position->y, rect.w, rect.h} : rect;
        write_rect_header(*state.out, placed, enc_zrle);
        state.out->write_compact_u32(static_cast<uint32_t>(compressed.size()));
        state.out->write_netbuf(compressed);
        // What the client now shows without loss, where it shows it.
        context.lossy_marked.add_rect(placed);
    }
    // The empty Raw header counts too, as it is also a rectangle on the wire.
    ++state.rects_written;
}

bool zrle_send_rect(rect_encoder_state& state, encode_context& context, const Rect& rect,
                    const Point* position) {
    if (!context.translator) tarq::raise_null_reference();
    if (!client_bpp_supported(context) || rect.w <= 0 ||
        zrle_row_fits(rect.w, client_cpixel_bytes(context))) {
        // A copy, so the caller's rect keeps its height even when the budget shortens what is
        // sent.
        Rect r = rect;
        return send_one(state, context, r, position);
    }
    // Wider than one row of tiles may be: strips side by side, each its own
    // rectangle, instead of failing the update.
    const int32_t strip = zrle_max_strip_width(client_cpixel_bytes(context));
    // At 4 bytes per CPIXEL a width of 20000 goes out as strips of 16320 and 3680.
    for (int32_t done = 0; done < rect.w; done += strip) {
        const Point offset{done, 0};
        const Rect part{point_add({rect.x, rect.y}, offset).x, rect.y,
                        std::min(strip, rect.w - done), rect.h};
        // Source and target move by the same offset, which keeps the strips adjacent at the
        // client.
        const Point at = position ? point_add(*position, offset) : Point{};
        Rect cut = part;
        const bool result = send_one(state, context, cut, position ? &at : nullptr);
        // A budget that cut this strip leaves the strips after it for later.
        if (!result || cut.h != part.h) return result;
    }
    return true;
}

bool zrle_try_rect(rect_encoder_state& state, encode_context& context, const Rect& rect,
                   uint64_t limit) {
    if (!context.translator) tarq::raise_null_reference();
    if (!client_bpp_supported(context) || !zrle_row_fits(rect.w, client_cpixel_bytes(context)))
        return false;
    int64_t start = clock_us();
    netbuf rle;
    Rect r = rect;
    // Up to here neither the output nor the zlib stream has been touched, so on false the caller
    // can still send the rect another way. With a limit of 1000, 2001 bytes pass and 2002 do not.
    if (!zrle_encode_rect(state, context, r, rle) || rle.empty() || r.h != rect.h ||
        rle.size() / 2 > limit)
        return false;
    zrle_write_rect(state, context, r, start, rle);
    return true;
}

} // namespace vask
