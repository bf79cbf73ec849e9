#include "codec/common/rect.h"

#include <algorithm>

namespace vask {

bool rects_touch(const Rect& a, const Rect& b) {
    return a.x <= rect_right(b) && b.x <= rect_right(a) && a.y <= rect_bottom(b) &&
           b.y <= rect_bottom(a);
}

bool rect_clip(Rect& a, const Rect& b) {
    if (!rects_touch(a, b)) {
        a = {0, 0, -1, -1};
        return false;
    }
    // Clipped edges lie between the inputs' edges, so they fit in 32 bits again.
    const int64_t x1 = std::max<int64_t>(a.x, b.x), y1 = std::max<int64_t>(a.y, b.y);
    const int64_t x2 = std::min(rect_right(a), rect_right(b));
    const int64_t y2 = std::min(rect_bottom(a), rect_bottom(b));
    a = {static_cast<int32_t>(x1), static_cast<int32_t>(y1), static_cast<int32_t>(x2 - x1),
         static_cast<int32_t>(y2 - y1)};
    return true;
}

} // namespace vask
