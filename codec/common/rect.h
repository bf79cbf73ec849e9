// Point and rectangle helpers on the host's 32-bit types. Sums and products
// are taken in 64 bits, so no helper overflows.
#pragma once

#include <cstdint>

#include "foundation/abi/abi_geometry.h"

namespace vask {

using tarq_abi::Point;
using tarq_abi::Rect;

// A width and a height (a frame, a cursor).
struct Size {
    int32_t w = 0;
    int32_t h = 0;

    friend bool operator==(const Size&, const Size&) = default;
};

inline bool rect_valid(const Rect& r) {
    return r.w >= 0 && r.h >= 0;
}

inline int64_t rect_right(const Rect& r) {
    return int64_t{r.x} + r.w;
}
inline int64_t rect_bottom(const Rect& r) {
    return int64_t{r.y} + r.h;
}

// Both edges count as inside.
inline bool rect_contains_point(const Rect& r, const Point& p) {
    return r.x <= p.x && p.x <= rect_right(r) && r.y <= p.y && p.y <= rect_bottom(r);
}

// Wraps at 32 bits like the host's own arithmetic, without overflow.
inline Point point_add(const Point& a, const Point& b) {
    return {static_cast<int32_t>(static_cast<uint32_t>(a.x) + static_cast<uint32_t>(b.x)),
            static_cast<int32_t>(static_cast<uint32_t>(a.y) + static_cast<uint32_t>(b.y))};
}

inline bool point_non_negative(const Point& p) {
    return p.x >= 0 && p.y >= 0;
}

// w x h, or 0 for an invalid rectangle.
inline uint64_t rect_area(const Rect& r) {
    return rect_valid(r) ? static_cast<uint64_t>(r.w) * static_cast<uint64_t>(r.h) : 0;
}

// Edges inclusive: rectangles that only share an edge touch.
bool rects_touch(const Rect& a, const Rect& b);

// a = a clipped to b and true when they touch (a shared edge gives a size of
// 0); otherwise a = {0, 0, -1, -1} and false.
bool rect_clip(Rect& a, const Rect& b);

} // namespace vask
