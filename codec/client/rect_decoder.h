// Raw (0), ZRLE (16) and JPG (19) rectangles on the viewing side: pixels in
// the format the decoder asked for become 0xFFRRGGBB pixels of the current
// frame. Every byte comes from the peer: a rectangle is drawn only inside
// the frame, and a payload that breaks the format fails the message with a
// tarq::exception before anything outside its tiles is touched. Runs on the
// decoder's serial queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/common/coder_stats.h"
#include "codec/common/pixel_format.h"
#include "codec/common/rect.h"
#include "codec/common/stream/mem_buf.h"
#include "codec/common/stream/zlib_stream.h"

namespace vask {

class jpeg_decompressor;
class stat_window;
class stream_in;

// The image a decoder draws into; pixels are 0xFFRRGGBB.
class decode_frame {
  public:
    virtual Size size() const = 0;
    virtual void fill(const Rect& rect, uint32_t pixel) = 0;
    // rect.h rows of rect.w pixels, rows `stride` bytes apart.
    virtual void put(const Rect& rect, const uint32_t* pixels, std::size_t stride) = 0;

  protected:
    ~decode_frame() = default;
};

// What the rectangle decoders keep per connection.
struct rect_decoder_state {
    rect_decoder_state();
    ~rect_decoder_state();
    rect_decoder_state(const rect_decoder_state&) = delete;
    rect_decoder_state& operator=(const rect_decoder_state&) = delete;

    PixelFormat format;         // what the decoder asked the server for
    uint32_t palette[256] = {}; // 8-bit pixels as 0xFFRRGGBB (SetColourMapEntries)
    tarq::refc_obj<stream_decompress> zrle_stream; // made by the first ZRLE rectangle
    mem_buf zrle_tiles; // the inflated tile data, kept for the next rectangle
    std::unique_ptr<jpeg_decompressor> jpeg;
    decode_frame* frame = nullptr; // the current frame; null before one is allocated
    // The decoder's windows for the inflate and tile stages; null: not kept.
    stat_window* inflate_window = nullptr;
    stat_window* tile_window = nullptr;
    running_mean inflate_mean; // microseconds per pixel
    running_mean tile_mean;
};

// Throws "rect outside frame" unless a rectangle with pixels lies inside the
// frame (one without pixels is always accepted).
void require_rect_in_frame(const decode_frame& frame, const Rect& rect);

// Waits (vask::incomplete) until all w x h pixels are in the stream, then
// stores them into `frame` and consumes them.
void decode_raw_rect(rect_decoder_state& state, const Rect& rect, stream_in& in,
                     decode_frame& frame);
// The compressed block (u32c length, then the bytes) must be all there
// before anything is inflated; the connection's inflate stream sees each
// block once.
void decode_zrle_rect(rect_decoder_state& state, const Rect& rect, stream_in& in);
void decode_jpeg_rect(rect_decoder_state& state, const Rect& rect, stream_in& in);

} // namespace vask
