// The JPEG quality classes a client puts into its update request: libjpeg
// quality and luma sampling per class.
#pragma once

#include <cstdint>

namespace vask {

struct jpeg_quality {
    int32_t quality = 95;
    int32_t h_samp = 1; // luma sampling; chroma is always 1 x 1
    int32_t v_samp = 1;

    // quality | horizontal << 8 | vertical << 16: a change sends a new header.
    int64_t key() const { return int64_t{quality} | int64_t{h_samp} << 8 | int64_t{v_samp} << 16; }
};

// For class & 7; a 16-bit client gets q - 5q / 10. Class 0 and below mean
// no JPEG at all, which the caller decides.
jpeg_quality jpeg_quality_for(int32_t quality_class, uint32_t client_bpp);

} // namespace vask
