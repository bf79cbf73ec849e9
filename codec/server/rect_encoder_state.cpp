/*
 * Binds the state to its stream and pool, destroys it where jpeg_compressor is complete, and
 * restarts the per-update byte and rectangle counts.
 */
#include "codec/server/rect_encoder_state.h"

#include "codec/common/thread_executor.h"
#include "codec/server/jpeg_compressor.h"

namespace vask {

rect_encoder_state::rect_encoder_state(stream_out& output)
    : out(&output), coder_pool(codec_thread_pool()) {}

rect_encoder_state::~rect_encoder_state() = default;

void rect_encoder_state::begin_update() {
    update_mark = out->written();
    rects_written = 0;
}

} // namespace vask
