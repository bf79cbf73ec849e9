// vask::encode_context: what one update hands to every rectangle coder call,
// and the regions it sent, which the change tracker takes back. Built by the
// encoder once per update, on its thread.
#pragma once

#include <cstdint>

#include "codec/common/change_tracker.h"
#include "codec/common/rect.h"

namespace vask {

class pixel_translator;

struct encode_context : sent_regions {
    pixel_translator* translator = nullptr; // frame format to client format
    const uint8_t* data = nullptr;          // the frame's pixels; null without a buffer
    int32_t stride = 0;                     // bytes per frame row
    // A desktop position (x, y) lies at frame position (x + dx, y + dy).
    int32_t dx = 0;
    int32_t dy = 0;
    uint8_t jpeg_only = 0;     // JPEG without first trying the lossless form
    uint8_t lossy_refresh = 0; // JPEG rectangles count as final
    int32_t quality = 0;       // the request's 3-bit quality class; 0: lossless only
    int32_t budget = 0;        // bytes for this update; 0 or less: none
    // The pixels `data` holds; a rectangle is read only when it lies inside.
    Size frame_size;
};

// Throws tarq::exception "rect outside frame" unless the context has pixels
// and rect, moved by (dx, dy), lies inside them.
void require_rect_in_context(const encode_context& context, const Rect& rect);

} // namespace vask
