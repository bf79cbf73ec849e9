/*
 * Compresses pixel rectangles to JPEG in memory, reusing one libjpeg object from image to image.
 * The public compress empties the sink and runs impl::compress, which sets the parameters and
 * feeds rows in bands. Meanwhile libjpeg calls the destination callbacks, which find the impl
 * through client_data and let the library write straight into the sink's memory. The finished
 * buffer moves to result, while an exception resets both the library object and the sink.
 */
#include "codec/server/jpeg_compressor.h"

#include <algorithm>
#include <vector>

#include "codec/common/jpeg_support.h"
#include "codec/common/stream/stream_out.h"
#include "codec/server/pixel_translator.h"
#include "foundation/log/log.h"

namespace vask {

namespace {

const tarq::log_ctx jpeg_log("jpeg");

constexpr int32_t band_rows = 64;
constexpr std::size_t min_output_room = 8192;

// Hands reserved netbuf memory to libjpeg and takes back what it filled.
class jpeg_sink : public stream_out_nb {
  public:
    uint8_t* reserve(std::size_t& room) {
        room = check(min_output_room);
        return pos_;
    }
    // n must not exceed the room last reserved, as nothing is checked here.
    void advance(std::size_t n) {
        pos_ += n;
        written_ += n;
    }
};

} // namespace

struct jpeg_compressor::impl {
    jpeg_compress_struct info{};
    jpeg_errors errors;
    jpeg_destination_mgr destination{};
    jpeg_sink sink;
    std::size_t handed = 0; // room given to the library at the last reservation
    netbuf result;
    // libjpeg-turbo 2.1 takes no RGB565 input: 16-bit rows are widened to
    // 32-bit BGRX first.
    pixel_translator widen;
    std::vector<uint8_t> band;
    // libjpeg-turbo 2.1's jpeg_set_defaults only fills Huffman tables that do
    // not exist yet, so the tables optimised for one image would code the
    // next; the client holds the standard ones. Kept from a fresh object.
    JHUFF_TBL standard_dc[2]{};
    JHUFF_TBL standard_ac[2]{};

    // Must run before the first image, while the tables are still the standard ones. The input
    // colour space is set first because jpeg_set_defaults derives its settings from it.
    void keep_standard_tables() {
        info.in_color_space = JCS_EXT_BGRX;
        info.input_components = 4;
        jpeg_set_defaults(&info);
        for (int i = 0; i < 2; ++i) {
            standard_dc[i] = *info.dc_huff_tbl_ptrs[i];
            standard_ac[i] = *info.ac_huff_tbl_ptrs[i];
        }
    }
    void restore_standard_tables() {
        for (int i = 0; i < 2; ++i) {
            *info.dc_huff_tbl_ptrs[i] = standard_dc[i];
            *info.ac_huff_tbl_ptrs[i] = standard_ac[i];
        }
    }

    static impl& of(j_compress_ptr info) { return *static_cast<impl*>(info->client_data); }

    void hand_room() {
        destination.next_output_byte = sink.reserve(handed);
        destination.free_in_buffer = handed;
    }

    static void init_destination(j_compress_ptr info) { of(info).hand_room(); }
    static boolean empty_output_buffer(j_compress_ptr info) {
        impl& self = of(info);
        // libjpeg calls this when the whole buffer is full and leaves free_in_buffer meaningless,
        // so the full reservation is counted.
        self.sink.advance(self.handed);
        self.hand_room();
        return TRUE;
    }
    static void term_destination(j_compress_ptr info) {
        impl& self = of(info);
        // The last buffer is usually part full: with 8192 bytes handed out and 3000 still free,
        // 5192 are kept.
        self.sink.advance(self.handed - self.destination.free_in_buffer);
        self.sink.flush();
    }

    void compress(const uint8_t* pixels, std::ptrdiff_t stride, const PixelFormat& format,
                  Size size, const jpeg_quality& quality);
};

jpeg_compressor::jpeg_compressor() : impl_(std::make_unique<impl>()) {
    impl& m = *impl_;
    install_jpeg_errors(m.errors, "JPEG encode failure");
    // The error handler must be in place before jpeg_create_compress, which can already report
    // errors.
    m.info.err = &m.errors;
    jpeg_create_compress(&m.info);
    m.info.client_data = &m;
    m.destination.init_destination = impl::init_destination;
    m.destination.empty_output_buffer = impl::empty_output_buffer;
    m.destination.term_destination = impl::term_destination;
    m.info.dest = &m.destination;
    m.keep_standard_tables();
    log_jpeg_version_once();
}

jpeg_compressor::~jpeg_compressor() {
    jpeg_destroy_compress(&impl_->info);
}

void jpeg_compressor::impl::compress(const uint8_t* pixels, std::ptrdiff_t stride,
                                     const PixelFormat& format, Size size,
                                     const jpeg_quality& quality) {
    const bool widened = format.bpp == 16;
    // The translator is rebuilt only when the 16-bit format differs from the previous one.
    if (widened && !(widen.ready() && widen.in_format() == format))
        widen.init(format, nullptr, PixelFormat(), nullptr);

    info.image_width = static_cast<JDIMENSION>(size.w);
    info.image_height = static_cast<JDIMENSION>(size.h);
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRX;
    if (!widened && format.blue.shift == 16 && format.green.shift == 8 && format.red.shift == 0) {
        info.in_color_space = JCS_EXT_RGBX;
    } else if (!widened &&
               !(format.red.shift == 16 && format.green.shift == 8 && format.blue.shift == 0)) {
        TARQ_LOG(jpeg_log, "unknown input format");
    }
    jpeg_set_defaults(&info);
    // The saved copies also carry a cleared sent_table flag, so jpeg_start_compress with FALSE
    // still lets the Huffman tables be written into each image.
    restore_standard_tables();
    jpeg_set_quality(&info, quality.quality, TRUE);
    jpeg_set_colorspace(&info, JCS_YCbCr);
    info.dct_method = JDCT_IFAST;
    // Sampling factors come after jpeg_set_colorspace, which resets them to its own defaults.
    info.comp_info[0].h_samp_factor = quality.h_samp;
    info.comp_info[0].v_samp_factor = quality.v_samp;
    for (int c = 1; c < 3; ++c)
        info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    // A 32x20 rectangle has 640 pixels and keeps the standard tables; 641x1 gets its own.
    info.optimize_coding = rect_area(Rect{0, 0, size.w, size.h}) >= jpeg_optimise_pixels;
    jpeg_start_compress(&info, FALSE);

    JSAMPROW rows[band_rows];
    const std::size_t wide_stride = static_cast<std::size_t>(size.w) * 4;
    if (widened) band.resize(wide_stride * band_rows);
    while (info.next_scanline < info.image_height) {
        const int32_t y = static_cast<int32_t>(info.next_scanline);
        // A height of 150 gives bands of 64, 64 and 22 rows.
        const int32_t n = std::min(band_rows, size.h - y);
        if (widened) {
            widen.translate_rect(pixels, stride, Rect{0, y, size.w, n}, band.data(),
                                 static_cast<std::ptrdiff_t>(wide_stride));
            for (int32_t i = 0; i < n; ++i)
                rows[i] = band.data() + i * wide_stride;
        } else {
            // The cast only satisfies libjpeg's non-const row type; the compressor reads the rows
            // without changing them.
            for (int32_t i = 0; i < n; ++i)
                rows[i] = const_cast<uint8_t*>(pixels + (y + i) * stride);
        }
        // The destination never suspends, so all n rows are consumed and next_scanline moves on by
        // n. The band can then be overwritten.
        jpeg_write_scanlines(&info, rows, static_cast<JDIMENSION>(n));
    }
    jpeg_finish_compress(&info);
}

const netbuf& jpeg_compressor::compress(const uint8_t* pixels, std::ptrdiff_t stride,
                                        const PixelFormat& format, Size size,
                                        const jpeg_quality& quality) {
    impl& m = *impl_;
    m.sink.take_buffer();
    try {
        m.compress(pixels, stride, format, size, quality);
    } catch (...) {
        // Aborting returns the object to its idle state but keeps its tables allocated, so the
        // next call can start normally. The partial output is dropped too, and result still holds
        // the previous image.
        jpeg_abort_compress(&m.info);
        m.sink.take_buffer();
        throw;
    }
    m.result = m.sink.take_buffer();
    return m.result;
}

} // namespace vask
