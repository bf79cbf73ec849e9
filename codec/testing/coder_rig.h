// Test rigs for the rectangle coders: an encoder side (translator, context,
// output stream) over a corpus image, an in-memory decode frame, and a
// reader that feeds a stream of rectangles to the decoders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "codec/client/rect_decoder.h"
#include "codec/common/encodings.h"
#include "codec/common/messages.h"
#include "codec/common/pixel_format.h"
#include "codec/common/stream/stream_in.h"
#include "codec/common/stream/stream_out.h"
#include "codec/server/encode_context.h"
#include "codec/server/pixel_translator.h"
#include "codec/server/rect_encoder_state.h"
#include "codec/testing/image_corpus.h"
#include "codec/testing/vnc_oracle.h"

namespace vask_test {

inline vask::PixelFormat make_format(uint32_t bpp, uint32_t depth, bool big_endian, uint32_t rmax,
                                     uint32_t gmax, uint32_t bmax, uint32_t rs, uint32_t gs,
                                     uint32_t bs, bool true_colour = true) {
    vask::PixelFormat pf;
    pf.bpp = bpp;
    pf.depth = depth;
    pf.big_endian = big_endian;
    pf.true_colour = true_colour;
    pf.red.max = rmax;
    pf.green.max = gmax;
    pf.blue.max = bmax;
    pf.red.shift = rs;
    pf.green.shift = gs;
    pf.blue.shift = bs;
    pf.set_channels();
    return pf;
}

inline vask::PixelFormat format_888() {
    return vask::PixelFormat();
}
inline vask::PixelFormat format_565() {
    return make_format(16, 16, false, 31, 63, 31, 11, 5, 0);
}
inline vask::PixelFormat format_233() {
    return make_format(8, 8, false, 7, 7, 3, 0, 3, 6);
}

// The decoder's 8-bit table for a true-colour 8-bit format: each channel
// widened to 8 bits with rounding.
inline void fill_palette(const vask::PixelFormat& pf, uint32_t (&palette)[256]) {
    for (uint32_t p = 0; p < 256; ++p) {
        auto ch = [&](const vask::PixelFormat::channel& c) {
            return ((p >> c.shift) & c.max) * 255 / c.max;
        };
        palette[p] = 0xFF000000u | ch(pf.red) << 16 | ch(pf.green) << 8 | ch(pf.blue);
    }
}

inline vnc_format to_vnc(const vask::PixelFormat& pf) {
    return vnc_format{int(pf.bpp),         int(pf.depth),     pf.big_endian,    pf.true_colour,
                      int(pf.red.max),     int(pf.green.max), int(pf.blue.max), int(pf.red.shift),
                      int(pf.green.shift), int(pf.blue.shift)};
}

// The decoders' frame in tests, fuzz targets and benchmarks. A draw outside
// it throws std::logic_error, which no decoder catches.
class memory_frame final : public vask::decode_frame {
  public:
    memory_frame(int32_t w, int32_t h, uint32_t background = 0)
        : w_(w), h_(h), pixels(size_t(w) * h, background) {}

    vask::Size size() const override { return {w_, h_}; }
    void fill(const vask::Rect& r, uint32_t pixel) override {
        check(r);
        ++fills;
        for (int32_t y = r.y; y < r.y + r.h; ++y)
            std::fill_n(&pixels[size_t(y) * w_ + r.x], r.w, pixel);
    }
    void put(const vask::Rect& r, const uint32_t* src, std::size_t stride) override {
        check(r);
        if (record_puts) puts.push_back(r);
        for (int32_t y = 0; y < r.h; ++y)
            std::memcpy(&pixels[size_t(r.y + y) * w_ + r.x],
                        reinterpret_cast<const uint8_t*>(src) + y * stride, size_t(r.w) * 4);
    }

    std::vector<uint32_t> region(const vask::Rect& r) const {
        std::vector<uint32_t> out;
        for (int32_t y = r.y; y < r.y + r.h; ++y)
            for (int32_t x = r.x; x < r.x + r.w; ++x)
                out.push_back(pixels[size_t(y) * w_ + x]);
        return out;
    }

    int32_t w_;
    int32_t h_;
    std::vector<uint32_t> pixels;
    std::vector<vask::Rect> puts;
    bool record_puts = true;
    int fills = 0;

  private:
    void check(const vask::Rect& r) const {
        if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0 || r.x + r.w > w_ || r.y + r.h > h_)
            throw std::logic_error("decoder drew outside the frame");
    }
};

// The encoder's side over one corpus image: frame format to client format.
struct encoder_rig {
    encoder_rig(const image& frame, const vask::PixelFormat& client,
                const vask::PixelFormat& frame_format = vask::PixelFormat())
        : state(out) {
        translator.init(frame_format, nullptr, client, nullptr);
        context.translator = &translator;
        context.data = frame.bytes();
        context.stride = frame.stride();
        context.frame_size = {frame.width, frame.height};
        state.begin_update();
    }
    netbuf take() { return out.take_buffer(); }

    vask::stream_out_nb out;
    vask::rect_encoder_state state;
    vask::pixel_translator translator;
    vask::encode_context context;
};

// The client's pixels of rect: the frame translated into packed rows.
inline std::vector<uint8_t> client_pixels(const encoder_rig& rig, const vask::Rect& rect) {
    const uint32_t bytes = rig.translator.out_format().bpp / 8;
    std::vector<uint8_t> out(size_t(rect.w) * rect.h * bytes);
    rig.translator.translate_rect(rig.context.data, rig.context.stride, rect, out.data(),
                                  rect.w * bytes);
    return out;
}

// Decodes every rectangle of a byte stream (headers and payloads) into the
// frame; encodings 0, 16 and 19. Returns the rectangles read.
inline std::vector<vask::Rect> decode_all(vask::rect_decoder_state& state, memory_frame& frame,
                                          netbuf& bytes) {
    std::vector<vask::Rect> rects;
    vask::stream_in_nb in(&bytes);
    state.frame = &frame;
    while (in.avail() > 0) {
        vask::Rect r;
        int32_t encoding = 0;
        vask::read_rect_header(in, r, encoding);
        if (encoding == vask::enc_raw)
            vask::decode_raw_rect(state, r, in, frame);
        else if (encoding == vask::enc_zrle)
            vask::decode_zrle_rect(state, r, in);
        else if (encoding == vask::enc_jpeg)
            vask::decode_jpeg_rect(state, r, in);
        else
            throw std::logic_error("unexpected encoding");
        rects.push_back(r);
    }
    in.commit();
    return rects;
}

// A Raw rectangle (header and the client's pixels) of rect.
inline netbuf raw_rect(const encoder_rig& rig, const vask::Rect& rect) {
    vask::stream_out_nb out;
    vask::write_rect_header(out, rect, vask::enc_raw);
    const std::vector<uint8_t> px = client_pixels(rig, rect);
    out.write_bytes(px.data(), px.size());
    return out.take_buffer();
}

} // namespace vask_test
