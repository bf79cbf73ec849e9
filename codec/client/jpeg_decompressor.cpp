/*
 * Decodes one JPEG rectangle whose header, tables and scan come as separate parts, and draws it in
 * bands of rows. decode() reads the parts and, only once the whole scan is in the stream, updates
 * the cache, writes the rectangle's size into the header and lines the three parts up. draw() then
 * runs libjpeg, which pulls them through the source callbacks as one input. The same libjpeg
 * object serves one rectangle after another, so a draw that fails has to be aborted before the
 * next begins.
 */
#include "codec/client/jpeg_decompressor.h"

#include <algorithm>
#include <utility>

#include "codec/client/rect_decoder.h"
#include "codec/common/jpeg_support.h"
#include "codec/common/stream/mem_buf.h"
#include "codec/common/stream/stream_in.h"
#include "codec/common/wire_limits.h"
#include "foundation/base/exception.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

const tarq::log_ctx jpeg_log("jpeg");

constexpr uint8_t mode_absent = 0;
constexpr uint8_t mode_cached = 2;
constexpr int32_t band_rows = 16;
// A header or table part far beyond what any encoder writes is refused
// before the decoder waits for it.
constexpr uint64_t max_part_bytes = uint64_t{1} << 20;
// libjpeg's own worst case for a scan is about 6 bytes per pixel.
constexpr uint64_t max_scan_bytes_per_pixel = 8;
// For a 1 x 1 rectangle the bound is 8 + 65536 = 65544 bytes, so for small areas the slack
// decides, not the pixel count.
constexpr uint64_t max_scan_slack = 65536;

const uint8_t end_of_image[2] = {0xFF, 0xD9};

struct part_buffer {
    mem_buf bytes;
    uint32_t sof = 0; // the image height field inside bytes; 0: none

    // Bytes and offset move together, because an offset means something only inside its own
    // buffer.
    void swap(part_buffer& other) noexcept {
        bytes.swap(other.bytes);
        std::swap(sof, other.sof);
    }
};

// The length is held against the limit and then against the stream before the buffer grows, so a
// false length costs no memory.
void read_part(stream_in& in, mem_buf& into) {
    const uint32_t length = in.read_compact_u32();
    require_length(length, max_part_bytes, "JPEG decode failed - part too long");
    in.check(length);
    into.resize(length);
    in.read_bytes(into.data(), length);
}

// High byte first, as JPEG stores its 16-bit fields: 1080 becomes 04 38. Larger values lose their
// high bits: 70000 becomes 4464, which draw() then finds unequal to the rectangle.
void put_u16(uint8_t* p, int32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

} // namespace

// libjpeg keeps raw pointers to errors, source and this object, so it must stay at one address for
// its whole life.
struct jpeg_decompressor::impl {
    jpeg_decompress_struct info{};
    jpeg_errors errors;
    jpeg_source_mgr source{};
    part_buffer cached_header;
    part_buffer cached_tables;
    // What one rectangle carries: used once, or moved into the cache once
    // the whole rectangle has arrived.
    part_buffer incoming_header;
    part_buffer incoming_tables;
    // Header, tables and scan, in that order. The pointers borrow from the part buffers and the
    // stream, so they hold only for the draw() that follows.
    const uint8_t* part_data[3] = {};
    std::size_t part_size[3] = {};
    // Index of the part being read; 3 once the end-of-image markers are served.
    int part = 0;
    mem_buf rows;

    static impl& of(j_decompress_ptr info) { return *static_cast<impl*>(info->client_data); }

    // Rewinds to the header for each image. An empty header leaves no bytes here, so the first
    // read goes on to fill_input_buffer.
    static void init_source(j_decompress_ptr info) {
        impl& self = of(info);
        self.part = 0;
        self.source.next_input_byte = self.part_data[0];
        self.source.bytes_in_buffer = self.part_size[0];
    }
    // Header, tables and scan are read as one input. Past their end the
    // library gets end-of-image markers, as libjpeg's own sources do.
    static boolean fill_input_buffer(j_decompress_ptr info) {
        impl& self = of(info);
        // Empty parts are passed over, since TRUE promises the library at least one byte. With no
        // tables, part goes from 0 through 1 to 2 and the scan comes next.
        while (self.part < 2) {
            ++self.part;
            if (self.part_size[self.part]) {
                self.source.next_input_byte = self.part_data[self.part];
                self.source.bytes_in_buffer = self.part_size[self.part];
                return TRUE;
            }
        }
        self.part = 3;
        self.source.next_input_byte = end_of_image;
        self.source.bytes_in_buffer = sizeof end_of_image;
        return TRUE;
    }
    // A skip may cross parts: with 4 header bytes left and n = 10, those 4 go first and the other
    // 6 come off the tables.
    static void skip_input_data(j_decompress_ptr info, long n) {
        impl& self = of(info);
        if (n <= 0) return;
        auto left = static_cast<std::size_t>(n);
        while (left > self.source.bytes_in_buffer) {
            left -= self.source.bytes_in_buffer;
            fill_input_buffer(info);
            // Only markers are left, so a large n ends here instead of looping over the same two
            // bytes.
            if (self.part == 3) return;
        }
        self.source.next_input_byte += left;
        self.source.bytes_in_buffer -= left;
    }
    static void term_source(j_decompress_ptr) {}

    void draw(decode_frame& frame, const Rect& rect);
};

jpeg_decompressor::jpeg_decompressor() : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    install_jpeg_errors(m.errors, "JPEG decode failed");
    // The error manager comes first because creating the decompressor already reports through it.
    // That call also clears the source pointer, so src is set after it.
    m.info.err = &m.errors;
    jpeg_create_decompress(&m.info);
    m.info.client_data = &m;
    m.source.init_source = impl::init_source;
    m.source.fill_input_buffer = impl::fill_input_buffer;
    m.source.skip_input_data = impl::skip_input_data;
    m.source.resync_to_restart = jpeg_resync_to_restart;
    m.source.term_source = impl::term_source;
    m.info.src = &m.source;
    log_jpeg_version_once();
}

jpeg_decompressor::~jpeg_decompressor() {
    jpeg_destroy_decompress(&impl_->info);
}

void jpeg_decompressor::impl::draw(decode_frame& frame, const Rect& rect) {
    auto require_size = [&](JDIMENSION w, JDIMENSION h) {
        if (w != static_cast<JDIMENSION>(rect.w) || h != static_cast<JDIMENSION>(rect.h))
            throw tarq::exception("JPEG decode failed - invalid rectangle dimensions");
    };
    jpeg_read_header(&info, TRUE);
    // Before the library sizes anything from the image.
    require_size(info.image_width, info.image_height);
    // Must follow jpeg_read_header, which sets its own default. Blue comes first, so a
    // little-endian 32-bit load has red in bits 16 to 23, as the frame's pixels do.
    info.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&info);
    require_size(info.output_width, info.output_height);

    const std::size_t row_bytes = static_cast<std::size_t>(rect.w) * 4;
    rows.reserve(row_bytes * band_rows);
    JSAMPROW band[band_rows];
    for (int32_t i = 0; i < band_rows; ++i)
        band[i] = rows.data() + i * row_bytes;
    while (info.output_scanline < info.output_height) {
        const int32_t y = static_cast<int32_t>(info.output_scanline);
        // A rectangle 40 rows high is put as bands of 16, 16 and 8.
        const int32_t n = std::min(band_rows, rect.h - y);
        // The library may return fewer rows than asked for, so the band is filled over several
        // calls. No rows at all would loop forever and counts as a failure.
        for (int32_t done = 0; done < n;) {
            const JDIMENSION got =
                jpeg_read_scanlines(&info, band + done, static_cast<JDIMENSION>(n - done));
            if (got == 0) throw tarq::exception("JPEG decode failed");
            done += static_cast<int32_t>(got);
        }
        frame.put(Rect{rect.x, rect.y + y, rect.w, n},
                  reinterpret_cast<const uint32_t*>(rows.data()), row_bytes);
    }
    jpeg_finish_decompress(&info);
}

void jpeg_decompressor::decode(decode_frame& frame, const Rect& rect, stream_in& in) {
    impl& m = *impl_;
    require_rect_in_frame(frame, rect);
    // Bits 0 and 1 are the header's mode, bits 2 and 3 the tables': 0 takes the cached part, 2
    // stores the part sent, other values use it once. Flags 2 thus bring a header to cache and
    // reuse the cached tables.
    const uint8_t flags = in.read_u8();
    const uint8_t header_mode = flags & 3;
    const uint8_t tables_mode = (flags >> 2) & 3;

    part_buffer* header = &m.cached_header;
    if (header_mode != mode_absent) {
        read_part(in, m.incoming_header.bytes);
        const uint32_t sof = in.read_compact_u32();
        // Height and width take four bytes from sof on, so in a 20-byte header 16 is the last
        // valid offset. The sum is 64-bit so that it cannot wrap.
        if (sof <= 1 || uint64_t{sof} + 4 > m.incoming_header.bytes.size())
            throw tarq::exception("JPEG decode failed - invalid header offset");
        m.incoming_header.sof = sof;
        header = &m.incoming_header;
    }
    part_buffer* tables = &m.cached_tables;
    if (tables_mode != mode_absent) {
        read_part(in, m.incoming_tables.bytes);
        tables = &m.incoming_tables;
    }
    const uint32_t scan_length = in.read_compact_u32();
    require_length(scan_length, rect_area(rect) * max_scan_bytes_per_pixel + max_scan_slack,
                   "JPEG decode failed - scan too long");
    in.check(scan_length);

    // The rectangle is complete: only now does the cache change.
    if (header_mode == mode_cached) {
        // The swap leaves the old cached header in incoming_header, so the pointer has to move to
        // the cache as well.
        m.cached_header.swap(m.incoming_header);
        header = &m.cached_header;
    }
    if (tables_mode == mode_cached) {
        m.cached_tables.swap(m.incoming_tables);
        tables = &m.cached_tables;
    }
    if (header_mode == mode_absent && m.cached_header.sof == 0)
        TARQ_LOG(jpeg_log, "decode failed - missing header");
    // Each header keeps its own offset, checked against its own size.
    if (header->sof != 0 && uint64_t{header->sof} + 4 <= header->bytes.size()) {
        // Height comes before width in the frame header: 640 x 360 writes 01 68 02 80. A cached
        // header still carries the size of an earlier rectangle.
        put_u16(header->bytes.data() + header->sof, rect.h);
        put_u16(header->bytes.data() + header->sof + 2, rect.w);
    }

    m.part_data[0] = header->bytes.data();
    m.part_size[0] = header->bytes.size();
    m.part_data[1] = tables->bytes.data();
    m.part_size[1] = tables->bytes.size();
    // The scan is read in place, so the stream must not move until draw() is done.
    m.part_data[2] = in.position();
    m.part_size[2] = scan_length;
    try {
        m.draw(frame, rect);
    } catch (...) {
        // Returns the decompressor to its idle state but keeps it usable; without this the next
        // jpeg_read_header would be refused.
        jpeg_abort_decompress(&m.info);
        throw;
    }
    in.skip(scan_length);
}

} // namespace vask
