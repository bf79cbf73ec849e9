// Choosing the remote screen resolution that best fits the local view.
#pragma once

#include <cstdint>

#include "codec/rect.h"

namespace zarnjson {
class element;
}

namespace vask {

// The size of 100/scale_percent of the area at the same aspect ratio (200 %
// halves the area: 1920 x 1080 gives 1357 x 763). False for a scale or a
// size of 0 or below, or a result beyond 32 bits.
bool scale_resolution(int32_t w, int32_t h, int32_t scale_percent, int32_t& out_w, int32_t& out_h);

// local {"w", "h", optional "scale"}; remote {"values": [{"w", "h"}...],
// optional "scale"}. Of the listed sizes that fit the local view (compared
// scaled when use_scale and the scales differ) the one nearest the front
// wins; when none fits, the last one. False for missing or malformed members.
bool choose_resolution(const zarnjson::element& local, const zarnjson::element& remote, bool use_scale,
                       Size& out);

} // namespace vask
