// vask::jpeg_decompressor: the decoder's libjpeg decompressor for JPG (19)
// rectangles, made with the decoder and used on its queue. It caches the
// header and Huffman tables that the encoder sends once, and patches the
// image size of the cached header for every rectangle.
#pragma once

#include <memory>

#include "codec/common/rect.h"

namespace vask {

class decode_frame;
class stream_in;

class jpeg_decompressor {
  public:
    jpeg_decompressor();
    ~jpeg_decompressor();
    jpeg_decompressor(const jpeg_decompressor&) = delete;
    jpeg_decompressor& operator=(const jpeg_decompressor&) = delete;

    // Reads one rectangle's payload and draws it. vask::incomplete until the
    // scan data is all in the stream; nothing is kept from an attempt that
    // ended so. Failures throw tarq::exception: "JPEG decode failed" (from
    // the library), "JPEG decode failed - invalid header offset", "JPEG
    // decode failed - invalid rectangle dimensions", "rect outside frame" and
    // the part-length bounds.
    void decode(decode_frame& frame, const Rect& rect, stream_in& in);

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace vask
