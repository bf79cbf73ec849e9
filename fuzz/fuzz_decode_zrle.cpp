// Any bytes as one or more ZRLE rectangles on one connection stream: byte 0
// picks the pixel format and whether the rest is tile data (deflated here,
// so the tile parser sees it) or the compressed block itself; then per
// rectangle x, y, w, h (one byte each) and a 16-bit length of its data.
// Decoding may only throw vask::incomplete or tarq::exception, and never
// draws outside the frame.
#include <cstdint>
#include <string>

#include "codec/client/rect_decoder.h"
#include "codec/common/messages.h"
#include "codec/common/stream/stream_out.h"
#include "codec/common/stream/zlib_stream.h"
#include "foundation/base/exception.h"
#include "fuzz_rect_frame.h"
#include "fuzz_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    if (size < 1) return 0;
    const bool deflate_here = (data[0] & 0x80) == 0;
    vask::rect_decoder_state state;
    state.format = fuzz_format(data[0]);
    for (int i = 0; i < 256; ++i)
        state.palette[i] = 0xFF000000u | uint32_t(i) * 0x010101u;
    vask_test::memory_frame frame = make_fuzz_frame();
    state.frame = &frame;
    tarq::refc_obj<vask::stream_compress> compressor;
    size_t at = 1;
    while (size - at >= 6) {
        const vask::Rect r{data[at], data[at + 1], data[at + 2], data[at + 3]};
        const size_t length =
            std::min<size_t>(size - at - 6, size_t(data[at + 4]) << 8 | data[at + 5]);
        at += 6;
        vask::stream_out_nb out;
        if (deflate_here) {
            vask::zip_writer zip(compressor);
            zip.write(
                netbuf::from_string(std::string(reinterpret_cast<const char*>(data + at), length)));
            zip.flush();
            out.write_u32(static_cast<uint32_t>(zip.output().size()));
            out.write_netbuf(zip.output());
        } else {
            out.write_u32(static_cast<uint32_t>(length));
            out.write_bytes(data + at, length);
        }
        at += length;
        netbuf message = out.take_buffer();
        vask::stream_in_nb in(&message);
        try {
            vask::decode_zrle_rect(state, r, in);
        } catch (const vask::incomplete&) {
            return 0;
        } catch (const tarq::exception&) {
            return 0; // the message fails; so does the connection's stream
        }
    }
    return 0;
}
