// Any bytes as Raw rectangles: byte 0 picks the pixel format, then per
// rectangle x, y, w, h (two bytes each, so some lie outside the frame) and
// the rest as pixels. Only vask::incomplete or tarq::exception may come out.
#include <cstdint>

#include "codec/client/rect_decoder.h"
#include "codec/common/stream/stream_in.h"
#include "foundation/base/exception.h"
#include "fuzz_rect_frame.h"
#include "fuzz_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    if (size < 1) return 0;
    vask::rect_decoder_state state;
    state.format = fuzz_format(data[0]);
    vask_test::memory_frame frame = make_fuzz_frame();
    vask::stream_in_mem in(data + 1, size - 1);
    try {
        for (;;) {
            vask::Rect r;
            r.x = in.read_u16() - 32768;
            r.y = in.read_u16() - 32768;
            r.w = in.read_u16();
            r.h = in.read_u16();
            vask::decode_raw_rect(state, r, in, frame);
        }
    } catch (const vask::incomplete&) {
    } catch (const tarq::exception&) {
    }
    return 0;
}
