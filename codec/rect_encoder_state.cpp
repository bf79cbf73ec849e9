/*
 * Tracks where the current update begins in the output and counts its rectangles; the stream is
 * borrowed and must outlive this object.
 */
#include "codec/rect_encoder_state.h"

#include "codec/jpeg_compressor.h"
#include "codec/thread_executor.h"

namespace vask {

rect_encoder_state::rect_encoder_state(stream_out& output)
    : out(&output), coder_pool(codec_thread_pool()) {}

rect_encoder_state::~rect_encoder_state() = default;

void rect_encoder_state::begin_update() {
    update_mark = out->written();
    rects_written = 0;
}

} // namespace vask
