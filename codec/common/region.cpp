/*
 * Maintains a pixel set by handing edits to the band engine, converting between 32-bit rectangles
 * and the engine's 64-bit boxes on the way. Union, subtraction and intersection pass the object's
 * own data as both source and destination, so the result replaces the old set; a rectangle first
 * becomes a one-box set on the stack. The queries read the banded array, and get_rects relies on
 * its order to walk the bands in either direction.
 */
#include "codec/common/region.h"

#include <new>
#include <utility>

#include "foundation/base/exception.h"

namespace vask {

namespace {

// A rectangle with pixels as a box; false for one without.
bool box_of(const Rect& r, box64& out) {
    if (r.w <= 0 || r.h <= 0) return false;
    out = {r.x, r.y, rect_right(r), rect_bottom(r)};
    return true;
}

void init_or_throw(region_data& d) {
    if (!region_init(&d)) throw std::bad_alloc();
}

} // namespace

Region::Region() {
    init_or_throw(data_);
}

Region::Region(const Rect& rect) : Region() {
    add_rect(rect);
}

// The union with the fresh empty set takes the engine's copy path, so this object fills an array
// of its own.
Region::Region(const Region& other) : Region() {
    region_union(&data_, &other.data_, &data_);
}

// The moved-from region is empty without storage; its next operation allocates.
Region::Region(Region&& other) noexcept : data_(std::exchange(other.data_, region_data{})) {}

Region& Region::operator=(const Region& other) {
    // Without this test, clear() would empty the source when a region is assigned to itself.
    if (this != &other) {
        clear();
        region_union(&data_, &other.data_, &data_);
    }
    return *this;
}

// The old contents pass to the other region, whose destructor frees them.
Region& Region::operator=(Region&& other) noexcept {
    swap(other);
    return *this;
}

Region::~Region() {
    region_free(&data_);
}

void Region::swap(Region& other) noexcept {
    std::swap(data_, other.data_);
}

void Region::clear() {
    data_.num_rects = 0;
    data_.extents = {};
}

void Region::add_rect(const Rect& rect) {
    box64 box;
    if (!box_of(rect, box)) return;
    const region_data one = region_single(box);
    region_union(&data_, &one, &data_);
}

void Region::add_region(const Region& other) {
    region_union(&data_, &other.data_, &data_);
}

void Region::subtract(const Region& other) {
    region_subtract(&data_, &other.data_, &data_);
}

void Region::intersect(const Region& other) {
    region_intersect(&data_, &other.data_, &data_);
}

void Region::intersect_rect(const Rect& rect) {
    box64 box;
    if (!box_of(rect, box)) {
        clear();
        return;
    }
    const region_data one = region_single(box);
    region_intersect(&data_, &one, &data_);
}

void Region::translate(int32_t dx, int32_t dy) {
    region_offset(&data_, dx, dy);
}

bool Region::equals(const Region& other) const {
    return region_equal(&data_, &other.data_) != 0;
}

Rect Region::bounding_rect() const {
    if (data_.num_rects == 0) return {};
    const box64& e = data_.extents;
    return {static_cast<int32_t>(e.x1), static_cast<int32_t>(e.y1),
            static_cast<int32_t>(e.x2 - e.x1), static_cast<int32_t>(e.y2 - e.y1)};
}

bool Region::intersects_rect(const Rect& rect) const {
    // Tested before the casts below, which would turn a negative size into a huge one.
    if (rect.w <= 0 || rect.h <= 0) return false;
    return region_rect_in(&data_, rect.x, rect.y, static_cast<uint32_t>(rect.w),
                          static_cast<uint32_t>(rect.h)) != rect_out;
}

bool Region::get_rects(std::vector<Rect>& out, bool left_to_right, bool top_to_bottom,
                       uint32_t max_pixels) const {
    out.clear();
    const int64_t count = data_.num_rects;
    out.reserve(static_cast<std::size_t>(count));
    const box64* boxes = data_.rects;
    const int64_t x_step = left_to_right ? 1 : -1;
    const int64_t y_step = top_to_bottom ? 1 : -1;

    auto emit = [&](const box64& b) {
        const int64_t width = b.x2 - b.x1;
        if (width == 0) throw tarq::exception("div by zero");
        // Rows per strip: a box 100 wide and 50 high with max_pixels 2000 gives strips of 20, 20
        // and 10 rows. A quotient of 0 becomes the full height, since a step of 0 would not
        // advance y.
        int64_t strip = max_pixels / width;
        if (strip == 0) strip = b.y2 - b.y1;
        for (int64_t y = b.y1; y < b.y2; y += strip) {
            if (b.y2 - y < strip) strip = b.y2 - y;
            out.push_back({static_cast<int32_t>(b.x1), static_cast<int32_t>(y),
                           static_cast<int32_t>(width), static_cast<int32_t>(strip)});
        }
    };

    int64_t i = top_to_bottom ? 0 : count - 1;
    for (int64_t left = count; left >= 1;) {
        const int64_t band_y1 = boxes[i].y1;
        int64_t next = i, k = 0;
        while (next >= 0 && next < count && boxes[next].y1 == band_y1) {
            next += y_step;
            ++k;
        }
        left -= k;
        // next is now one step past the band. When x runs against y, the walk must start at the
        // band's far end: going down but right to left, a band at indices 3 to 5 leaves next at 6,
        // so i becomes 5 and steps back to 3.
        if (x_step != y_step) i = next - y_step;
        for (int64_t c = 0; c < k; ++c, i += x_step)
            emit(boxes[i]);
        i = next;
    }
    return !out.empty();
}

} // namespace vask
