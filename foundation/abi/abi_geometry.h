// Rectangle and point of the host interface: plain signed 32-bit values, laid
// out as the host passes them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarq_abi {

struct Point {
    int32_t x = 0;
    int32_t y = 0;

    friend bool operator==(const Point&, const Point&) = default;
};

// w and h below 0 make the rectangle invalid; 0 is a valid, empty size.
struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

static_assert(sizeof(Point) == 8 && offsetof(Point, y) == 4);
static_assert(sizeof(Rect) == 16 && offsetof(Rect, y) == 4 && offsetof(Rect, w) == 8 &&
              offsetof(Rect, h) == 12);

} // namespace tarq_abi
