// vask::jpeg_compressor: the encoder's libjpeg compressor, made by its first
// JPEG rectangle and kept as long as the encoder; used on its thread. It
// also remembers which header and tables the client holds.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/common/pixel_format.h"
#include "codec/common/rect.h"
#include "codec/server/jpeg_quality.h"
#include "foundation/io/netbuf.h"

namespace vask {

class jpeg_compressor {
  public:
    jpeg_compressor();
    ~jpeg_compressor();
    jpeg_compressor(const jpeg_compressor&) = delete;
    jpeg_compressor& operator=(const jpeg_compressor&) = delete;

    // Compresses size.w x size.h pixels from `pixels` (rows `stride` bytes
    // apart) in `format`, 16 or 32 bits per pixel, with baseline YCbCr, the
    // fast integer DCT and optimised Huffman tables from 641 pixels on. The
    // result holds exactly the JPEG until the next call. Throws "JPEG encode
    // failure" for any library error.
    const netbuf& compress(const uint8_t* pixels, std::ptrdiff_t stride, const PixelFormat& format,
                           Size size, const jpeg_quality& quality);

    int64_t last_key = -1;    // the header the client holds
    bool tables_sent = false; // the client holds the standard Huffman tables

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// From this many pixels on a rectangle gets its own optimised Huffman tables.
inline constexpr uint64_t jpeg_optimise_pixels = 641;

} // namespace vask
