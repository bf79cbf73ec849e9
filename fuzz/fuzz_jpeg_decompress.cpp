// Any bytes as a sequence of JPG rectangles for one decompressor, so the
// cached header and tables carry from one to the next: per rectangle w and
// h (one byte each, 1 to 128), then the payload (flags, parts, scan).
// Only vask::incomplete or tarq::exception may come out.
#include <cstdint>

#include "codec/client/rect_decoder.h"
#include "codec/common/stream/stream_in.h"
#include "foundation/base/exception.h"
#include "fuzz_rect_frame.h"
#include "fuzz_start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_start();
    vask::rect_decoder_state state;
    vask_test::memory_frame frame = make_fuzz_frame();
    state.frame = &frame;
    vask::stream_in_mem in(data, size);
    for (int rects = 0; rects < 16; ++rects) {
        try {
            const int32_t w = in.read_u8() % fuzz_side + 1;
            const int32_t h = in.read_u8() % fuzz_side + 1;
            vask::decode_jpeg_rect(state, {0, 0, w, h}, in);
        } catch (const vask::incomplete&) {
            return 0;
        } catch (const tarq::exception&) {
            // A failed rectangle fails its message; the next one starts after
            // whatever was read.
        }
    }
    return 0;
}
