// vask::frame_differ: finds the 16 x 16 tiles that differ between two frame
// buffers of the same layout, for the capture driver.
#pragma once

#include <cstdint>

#include "codec/common/region.h"

namespace vask {

class frame_differ {
  public:
    static constexpr int32_t tile = 16;

    // Rows are `stride` bytes apart; pixels are bits_per_pixel / 8 bytes.
    void init(const Size& size, uint32_t bits_per_pixel, uint32_t stride);

    // Empties changed(), then adds every tile whose bytes differ. Both
    // buffers hold height rows of `stride` bytes.
    void compare(const uint8_t* new_buffer, const uint8_t* old_buffer);

    const Region& changed() const { return changed_; }

  private:
    uint32_t stride_ = 0;
    uint32_t bits_per_pixel_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    Region changed_;
};

} // namespace vask
