/*
 * Sends one rectangle as a JPEG cut into parts, or leaves it to ZRLE when quality class, pixel
 * size or an empty area rules JPEG out, or when ZRLE stays within a byte limit taken from the
 * JPEG. The image is compressed first, the marker scan gives the cut points, and flags say which
 * parts go along. The compressor kept in the state remembers what was sent, so its fields change
 * only once the JPEG is certain to go out.
 */
#include "codec/server/jpeg_encoder.h"

#include "codec/common/clock.h"
#include "codec/common/coder_stats.h"
#include "codec/common/encodings.h"
#include "codec/common/messages.h"
#include "codec/server/encode_context.h"
#include "codec/server/jpeg_compressor.h"
#include "codec/server/jpeg_markers.h"
#include "codec/server/pixel_translator.h"
#include "codec/server/rect_encoder_state.h"
#include "codec/server/zrle_encoder.h"
#include "foundation/base/exception.h"

namespace vask {

namespace {

// Flags byte: bits 0-1 the header part, bits 2-3 the tables part.
constexpr uint8_t header_cached = 2;
constexpr uint8_t tables_once = 4;
constexpr uint8_t tables_cached = 8;

void write_part(stream_out& out, const netbuf& jpeg, uint32_t offset, uint32_t length) {
    out.write_compact_u32(length);
    out.write_netbuf(netbuf::slice(jpeg, offset, length));
}

} // namespace

bool jpeg_encode_rect(rect_encoder_state& state, encode_context& context, const Rect& rect) {
    static tarq::metric::stats_ifc* const histogram = stage_histogram("_vask.enc.jpeg_times");
    if (!context.translator) tarq::raise_null_reference();
    const PixelFormat& frame = context.translator->in_format();
    const PixelFormat& client = context.translator->out_format();
    if (context.quality < 1 || frame.bpp < 16 || client.bpp < 16 || rect_area(rect) == 0)
        return zrle_send_rect(state, context, rect);
    require_rect_in_context(context, rect);

    if (!state.jpeg) state.jpeg = std::make_unique<jpeg_compressor>();
    jpeg_compressor& jpeg = *state.jpeg;
    const jpeg_quality quality = jpeg_quality_for(context.quality, client.bpp);
    const int64_t start = clock_us();
    // Coordinates are widened to 64 bits before the multiplication, so a large stride cannot
    // overflow 32-bit arithmetic.
    const uint8_t* first = context.data + (int64_t{rect.y} + context.dy) * context.stride +
                           (int64_t{rect.x} + context.dx) * (frame.bpp / 8);
    const netbuf& image = jpeg.compress(first, context.stride, frame, {rect.w, rect.h}, quality);
    const jpeg_marker_offsets at = jpeg_scan_markers(image);
    const int64_t jpeg_time = clock_us() - start;

    const uint64_t area = rect_area(rect);
    const bool own_tables = area >= jpeg_optimise_pixels;
    uint8_t flags = quality.key() != jpeg.last_key ? header_cached : 0;
    // A large rectangle sends its tables each time and leaves tables_sent alone; small ones send
    // them until one small JPEG has gone out.
    if (own_tables)
        flags += tables_once;
    else if (!jpeg.tables_sent)
        flags += tables_cached;
    const uint32_t header_length = (flags & 3) ? at.tables : 0;
    const uint32_t tables_length = (flags & 12) ? at.scan - at.tables : 0;
    const uint32_t scan_length = static_cast<uint32_t>(image.size() - at.scan);

    const uint64_t jpeg_bytes = uint64_t{header_length} + tables_length + scan_length;
    // The limit counts just the parts that would be sent: 100 header, 400 table and 1500 scan
    // bytes give 4000, the scan alone 3000. Returning here leaves last_key and tables_sent as they
    // were, so the next JPEG still brings the parts.
    if (!context.jpeg_only && zrle_try_rect(state, context, rect, 2 * jpeg_bytes)) return true;

    add_stage_time(histogram, jpeg_time);
    const uint64_t time = jpeg_time > 0 ? static_cast<uint64_t>(jpeg_time) : 0;
    state.jpeg_times.add(time);
    state.jpeg_pixels.add(area);
    state.jpeg_mean.add(jpeg_time, area);
    jpeg.last_key = quality.key();
    if (!own_tables) jpeg.tables_sent = true;

    stream_out& out = *state.out;
    write_rect_header(out, rect, enc_jpeg);
    out.write_u8(flags);
    if (header_length) {
        write_part(out, image, 0, header_length);
        // Counted from the start of the image, which is also where the header part starts.
        out.write_compact_u32(at.sof_height);
    }
    if (tables_length) write_part(out, image, at.tables, tables_length);
    write_part(out, image, at.scan, scan_length);
    (context.lossy_refresh ? context.lossy_marked : context.lossy_unmarked).add_rect(rect);
    ++state.rects_written;
    return true;
}

} // namespace vask
