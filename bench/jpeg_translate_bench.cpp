// JPEG rectangles per quality class on a 1920x1080 photograph-like frame
// (compare with tjbench on the same PPM, see README), and pixel translation
// against pixman's composite in SRC mode between the same formats.
#include <benchmark/benchmark.h>

#include <pixman.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/client/jpeg_decompressor.h"
#include "codec/server/jpeg_compressor.h"
#include "codec/server/jpeg_markers.h"
#include "codec/server/jpeg_quality.h"
#include "codec/testing/coder_rig.h"

namespace {

using vask::Rect;
using vask_test::image;

constexpr int32_t width = 1920;
constexpr int32_t height = 1080;

// One picture for encoding, decoding and translation, made on the first call and kept.
const image& photo() {
    static const image im = vask_test::make_image(vask_test::image_kind::photo, width, height);
    return im;
}

void BM_JpegEncode(benchmark::State& state) {
    const vask::jpeg_quality q = vask::jpeg_quality_for(int32_t(state.range(0)), 32);
    vask::jpeg_compressor jpeg;
    std::size_t bytes = 0;
    photo(); // made once, before the clock runs
    for (auto _ : state)
        bytes = jpeg.compress(photo().bytes(), photo().stride(), vask::PixelFormat(),
                              {width, height}, q)
                    .size();
    state.SetLabel("class " + std::to_string(state.range(0)) + ": quality " +
                   std::to_string(q.quality) + (q.h_samp == 2 ? " 4:2:0" : " 4:4:4"));
    state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
    // The size of the last compressed frame, not a sum; each iteration compresses the same picture
    // at the same quality.
    state.counters["bytes_per_frame"] = double(bytes);
}

void BM_JpegDecode(benchmark::State& state) {
    const vask::jpeg_quality q = vask::jpeg_quality_for(int32_t(state.range(0)), 32);
    vask::jpeg_compressor jpeg;
    const netbuf& image =
        jpeg.compress(photo().bytes(), photo().stride(), vask::PixelFormat(), {width, height}, q);
    // The offsets cut the JPEG into three parts: tables, headers up to the scan, and the scan
    // data. Each is written below with its 32-bit length in front. With tables at 600, scan at 620
    // and 5,000 bytes in all, the lengths are 600, 20 and 4,380.
    const vask::jpeg_marker_offsets at = vask::jpeg_scan_markers(image);
    const std::string bytes = image.to_string();
    vask::stream_out_nb out;
    out.write_u8(1 | 4);
    out.write_u32(at.tables);
    out.write_bytes(bytes.data(), at.tables);
    out.write_u32(at.sof_height);
    out.write_u32(at.scan - at.tables);
    out.write_bytes(bytes.data() + at.tables, at.scan - at.tables);
    out.write_u32(uint32_t(bytes.size() - at.scan));
    out.write_bytes(bytes.data() + at.scan, bytes.size() - at.scan);
    const netbuf payload = out.take_buffer();
    vask::jpeg_decompressor decompressor;
    vask_test::memory_frame frame(width, height);
    // Switched off so that the loop measures decoding and not the frame's record keeping.
    frame.record_puts = false;
    for (auto _ : state) {
        // The stream reads through a pointer to this copy, so payload stays whole for the next
        // iteration.
        netbuf copy = payload;
        vask::stream_in_nb in(&copy);
        decompressor.decode(frame, {0, 0, width, height}, in);
    }
    state.SetLabel("class " + std::to_string(state.range(0)));
    state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
}

// The range includes both ends, so classes 1 to 5 run, and a decode result pairs with the encode
// result of the same class.
BENCHMARK(BM_JpegEncode)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegDecode)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

// ---- translation -------------------------------------------------------------

struct translation {
    // A row describes one conversion twice, as vask formats and as pixman codes. The two must name
    // the same layout, or the benchmarks would compare different work.
    const char* name;
    vask::PixelFormat in, out;
    pixman_format_code_t pin, pout;
};

// The benchmark argument is an index into this table, so a row added here also needs the ranges at
// the registrations widened.
const translation translations[] = {
    {"x8r8g8b8 to r5g6b5 (SSE2)", vask_test::format_888(), vask_test::format_565(), PIXMAN_x8r8g8b8,
     PIXMAN_r5g6b5},
    {"x8r8g8b8 to b2g3r3 (three tables)", vask_test::format_888(), vask_test::format_233(),
     PIXMAN_x8r8g8b8, PIXMAN_b2g3r3},
    {"r5g6b5 to x8r8g8b8 (one table)", vask_test::format_565(), vask_test::format_888(),
     PIXMAN_r5g6b5, PIXMAN_x8r8g8b8},
    {"x8r8g8b8 to x8b8g8r8 (SSSE3 byte shuffle)", vask_test::format_888(),
     vask_test::make_format(32, 24, false, 255, 255, 255, 0, 8, 16), PIXMAN_x8r8g8b8,
     PIXMAN_x8b8g8r8},
};

// Tightly packed buffers, with no padding between rows: a 32-bit side takes 1920 * 1080 * 4 =
// 8,294,400 bytes, r5g6b5 half of that. The source is filled by translating the photograph into
// the input format, so both libraries convert the same real picture; the destination starts as
// zeros.
struct buffers {
    explicit buffers(const translation& t)
        : src(size_t(width) * height * (t.in.bpp / 8)),
          dst(size_t(width) * height * (t.out.bpp / 8)) {
        const image& p = photo();
        vask::pixel_translator to_in;
        to_in.init(vask::PixelFormat(), nullptr, t.in, nullptr);
        to_in.translate_rect(p.bytes(), p.stride(), {0, 0, width, height}, src.data(),
                             width * (t.in.bpp / 8));
    }
    std::vector<uint8_t> src, dst;
};

void BM_Translate(benchmark::State& state) {
    const translation& t = translations[state.range(0)];
    buffers b(t);
    vask::pixel_translator tr;
    tr.init(t.in, nullptr, t.out, nullptr);
    for (auto _ : state) {
        tr.translate_rect(b.src.data(), width * (t.in.bpp / 8), {0, 0, width, height}, b.dst.data(),
                          width * (t.out.bpp / 8));
        // Makes the compiler treat the written pixels as observed, so the stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetLabel(t.name);
    // Counted on the source side, so r5g6b5 to x8r8g8b8 counts 2 bytes per pixel, not 4. Compare
    // rates within a row of the table, not between rows.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.src.size()));
}

void BM_PixmanTranslate(benchmark::State& state) {
    const translation& t = translations[state.range(0)];
    buffers b(t);
    // pixman works directly on the memory of b, so b has to outlive both images. It wants strides
    // in bytes that are multiples of 4; 7,680, 3,840 and 1,920 all are.
    pixman_image_t* src = pixman_image_create_bits(
        t.pin, width, height, reinterpret_cast<uint32_t*>(b.src.data()), width * int(t.in.bpp / 8));
    pixman_image_t* dst =
        pixman_image_create_bits(t.pout, width, height, reinterpret_cast<uint32_t*>(b.dst.data()),
                                 width * int(t.out.bpp / 8));
    for (auto _ : state) {
        // SRC overwrites the destination without blending and there is no mask, which leaves pure
        // format conversion.
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, width, height);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(src);
    pixman_image_unref(dst);
    state.SetLabel(t.name);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.src.size()));
}

BENCHMARK(BM_Translate)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PixmanTranslate)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

} // namespace
