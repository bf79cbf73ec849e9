// The band engine behind vask::Region: a set of boxes in y-x banded form.
// Boxes of one band share y1 and y2, bands follow by increasing y1 without
// overlapping, boxes within a band are ordered by x1 with a gap between them,
// and touching bands with identical x spans are merged. Plain data: the
// functions allocate from the process heap, throw nothing and take no locks.
// On an allocation failure a result is left valid but incomplete (or empty).
#pragma once

#include <cstdint>

namespace vask {

// Covers x1 <= x < x2 and y1 <= y < y2.
struct box64 {
    int64_t x1 = 0;
    int64_t y1 = 0;
    int64_t x2 = 0;
    int64_t y2 = 0;

    friend bool operator==(const box64&, const box64&) = default;
};

struct region_data {
    int64_t size = 0;      // capacity of rects, in boxes
    int64_t num_rects = 0; // boxes in use
    box64* rects = nullptr;
    box64 extents; // all 0 while the set is empty
};

// An empty set with room for 4 boxes; null when that allocation fails.
region_data* region_init(region_data* set);
int region_free(region_data* set);
int region_offset(region_data* set, int32_t dx, int32_t dy);

// The destination may be either source; the sources are read from their old
// arrays and the destination's array is replaced at the end.
int region_union(const region_data* a, const region_data* b, region_data* destination);
int region_intersect(const region_data* a, const region_data* b, region_data* destination);
int region_subtract(const region_data* minuend, const region_data* subtrahend,
                    region_data* destination);

// 1 when both hold the same boxes in the same order.
int region_equal(const region_data* a, const region_data* b);

enum rect_in_result : int { rect_out = 0, rect_in = 1, rect_part = 2 };
int region_rect_in(const region_data* set, int32_t x, int32_t y, uint32_t width, uint32_t height);

// A one-box set over `box`, for use as a source only (it owns nothing).
inline region_data region_single(box64& box) {
    return {1, 1, &box, box};
}

} // namespace vask
