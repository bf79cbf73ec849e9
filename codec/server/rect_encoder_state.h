// What the encoder's rectangle coders keep per connection: the output stream
// they write to, the one zlib stream of all ZRLE data, the JPEG compressor
// and the stage statistics. Owned by the encoder and used on its thread.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/common/coder_stats.h"
#include "codec/common/stat_window.h"
#include "codec/common/stream/stream_out.h"
#include "codec/common/stream/zlib_stream.h"

namespace vask {

class jpeg_compressor;

struct rect_encoder_state {
    explicit rect_encoder_state(stream_out& output);
    ~rect_encoder_state();
    rect_encoder_state(const rect_encoder_state&) = delete;
    rect_encoder_state& operator=(const rect_encoder_state&) = delete;

    // Starts the byte count of an update (the budget counts from here) and
    // the count of rectangles written.
    void begin_update();
    uint64_t written_this_update() const { return out->written() - update_mark; }

    stream_out* out;
    uint64_t update_mark = 0;
    // Rectangle headers written since begin_update: a wide rectangle goes out
    // as several, so the encoder counts what was written.
    uint32_t rects_written = 0;
    tarq::refc_obj<stream_compress> zrle_compressor; // made by the first ZRLE rectangle
    // Where large ZRLE rectangles are tiled and deflated in parts: the
    // codec's pool; null: on the encoder's thread alone.
    tarq::executor_pair coder_pool;
    std::unique_ptr<jpeg_compressor> jpeg; // made by the first JPEG rectangle

    // Per rectangle: pixels, microseconds and bytes of each stage.
    stat_record jpeg_pixels;
    stat_record jpeg_times;
    stat_record rle_pixels;
    stat_record rle_bytes;
    stat_record rle_times;
    stat_record zrle_bytes;
    stat_record zrle_times;
    running_mean jpeg_mean;
    running_mean rle_mean;
    running_mean zrle_mean;
};

} // namespace vask
