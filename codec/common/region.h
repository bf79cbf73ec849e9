// vask::Region: a set of pixels as non-overlapping boxes in banded order,
// over the band engine of region_data.h. A region has no lock; it belongs to
// one object and is used on that object's executor.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/common/rect.h"
#include "codec/common/region_data.h"

namespace vask {

class Region {
  public:
    // Throws std::bad_alloc when the initial storage cannot be had.
    Region();
    // Empty for an invalid rectangle or one of zero width or height.
    explicit Region(const Rect& rect);
    Region(const Region& other);
    Region(Region&& other) noexcept;
    Region& operator=(const Region& other);
    Region& operator=(Region&& other) noexcept;
    virtual ~Region();

    void swap(Region& other) noexcept;
    // Keeps the storage.
    void clear();

    // Rectangles without area (invalid, or zero width or height) add nothing.
    void add_rect(const Rect& rect);
    void add_region(const Region& other);
    void subtract(const Region& other);
    void intersect(const Region& other);
    // An invalid rectangle empties the region.
    void intersect_rect(const Rect& rect);
    void translate(int32_t dx, int32_t dy);

    bool has_rects() const { return data_.num_rects > 0; }
    int64_t num_rects() const { return data_.num_rects; }
    bool equals(const Region& other) const;
    bool operator==(const Region& other) const { return equals(other); }
    // {0, 0, 0, 0} when empty; each value cut to 32 bits.
    Rect bounding_rect() const;
    bool intersects_rect(const Rect& rect) const;

    // The boxes in the requested order, each split into strips of at most
    // max_pixels pixels (0: whole boxes). True when out is not empty. A box
    // of zero width throws "div by zero".
    bool get_rects(std::vector<Rect>& out, bool left_to_right, bool top_to_bottom,
                   uint32_t max_pixels = 0) const;

    const region_data& data() const { return data_; }

  private:
    region_data data_;
};

inline void region_translate(Region& region, const Point& delta) {
    region.translate(delta.x, delta.y);
}
inline bool region_is_empty(const Region& region) {
    return !region.has_rects();
}

} // namespace vask
