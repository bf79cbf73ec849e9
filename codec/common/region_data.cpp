/*
 * Computes unions, intersections and differences of banded box sets in one sweep from top to
 * bottom. region_op cuts the y axis into ranges covered by one source or by both, lets a callback
 * append the boxes for each range, and has region_coalesce join a new band to the one above where
 * possible. The public functions answer simple cases without a sweep and set the extents
 * themselves, because region_op leaves those alone. Results go to a new array and the old one is
 * freed last, which lets a destination double as a source.
 */
#include "codec/common/region_data.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vask {

namespace {

constexpr int64_t initial_boxes = 4;
constexpr int64_t growth_factor = 4;

// The byte size of n boxes, or false when it does not fit in size_t.
bool box_bytes(int64_t n, std::size_t& out) {
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(box64)) return false;
    out = static_cast<std::size_t>(n) * sizeof(box64);
    return true;
}

box64* alloc_boxes(int64_t n) {
    std::size_t bytes;
    if (n <= 0 || !box_bytes(n, bytes)) return nullptr;
    return static_cast<box64*>(std::malloc(bytes));
}

// Null on failure; the old array then stays valid.
box64* realloc_boxes(box64* old, int64_t n) {
    std::size_t bytes;
    if (n <= 0 || !box_bytes(n, bytes)) return nullptr;
    return static_cast<box64*>(std::realloc(old, bytes));
}

[[gnu::noinline]] bool grow_boxes(region_data* r) {
    // Bounds the multiplication below. An array with no capacity grows to 4 boxes, a larger one to
    // four times its size.
    if (r->size > INT64_MAX / growth_factor) return false;
    const int64_t grown = std::max(initial_boxes, r->size * growth_factor);
    box64* p = realloc_boxes(r->rects, grown);
    if (!p) return false;
    r->rects = p;
    r->size = grown;
    return true;
}

// Appends boxes to a set, keeping its count and array in locals: stores to
// the boxes (64-bit integers) could otherwise alias the set's own 64-bit
// fields and force a reload after every store. The count is written back
// when the sink goes.
class box_sink {
  public:
    explicit box_sink(region_data* r) : r_(r), rects_(r->rects), n_(r->num_rects), size_(r->size) {}
    // This runs on a callback's early return too, so num_rects is current before region_op or
    // region_coalesce reads it.
    ~box_sink() { r_->num_rects = n_; }
    box_sink(const box_sink&) = delete;
    box_sink& operator=(const box_sink&) = delete;

    // Keeps one spare box: the array grows once the count reaches size - 1.
    bool append(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
        // With room for 4 boxes, the fourth append first grows the array to 16. After a failed
        // growth the boxes already appended stay, and the callback stops.
        if (n_ >= size_ - 1 && !grow()) return false;
        rects_[n_++] = {x1, y1, x2, y2};
        return true;
    }
    box64* last() { return n_ ? rects_ + n_ - 1 : nullptr; }

  private:
    bool grow() {
        r_->num_rects = n_;
        if (!grow_boxes(r_)) return false;
        // realloc may have moved the array, so a pointer taken from last() must not be kept across
        // an append.
        rects_ = r_->rects;
        size_ = r_->size;
        return true;
    }

    region_data* r_;
    box64* rects_;
    int64_t n_;
    int64_t size_;
};

// Comparing y1 alone is enough, since two bands of one set cannot start at the same y.
const box64* band_end(const box64* r, const box64* end) {
    const int64_t y1 = r->y1;
    while (r != end && r->y1 == y1)
        ++r;
    return r;
}

using overlap_fn = void (*)(region_data* r, const box64* r1, const box64* r1_end, const box64* r2,
                            const box64* r2_end, int64_t y1, int64_t y2);
using non_overlap_fn = void (*)(region_data* r, const box64* band, const box64* band_end,
                                int64_t y1, int64_t y2);

void region_set_extents(region_data* r) {
    if (r->num_rects == 0) {
        r->extents = {};
        return;
    }
    // Bands are sorted by y, so the first and last boxes give the y edges. The widest x edges can
    // be in any band and need the scan.
    const box64* first = r->rects;
    const box64* last = r->rects + r->num_rects - 1;
    r->extents = {first->x1, first->y1, last->x2, last->y2};
    for (const box64* b = first; b <= last; ++b) {
        r->extents.x1 = std::min(r->extents.x1, b->x1);
        r->extents.x2 = std::max(r->extents.x2, b->x2);
    }
}

// Merges the band at cur_start into the band before it when both touch and
// have the same x spans; returns the start of the last band.
int64_t region_coalesce(region_data* r, int64_t prev_start, int64_t cur_start) {
    box64* const rects = r->rects;
    // Read before num_rects shrinks, because the move at the end still needs the old end of the
    // array.
    const int64_t end = r->num_rects;
    // prev_start is the band directly before cur_start, so the difference is that band's box
    // count. It is 0 for the very first band, which therefore merges with nothing.
    const int64_t prev_count = cur_start - prev_start;
    int64_t cur = cur_start;
    const int64_t band_y1 = rects[cur].y1;
    int64_t cur_count = 0;
    while (cur != end && rects[cur].y1 == band_y1) {
        ++cur;
        ++cur_count;
    }
    // This happens after the final copy of remaining bands. Only the first of them can match the
    // band before it, since bands from one source are already merged among themselves.
    if (cur != end) {
        // Several bands were added at once: the last one is where the next call starts.
        int64_t last = end - 1;
        while (rects[last - 1].y1 == rects[last].y1)
            --last;
        cur_start = last;
    }
    if (cur_count != prev_count || cur_count == 0) return cur_start;
    const int64_t first_cur = cur - cur_count;
    // A y gap between the bands rules out a merge even when the x spans agree.
    if (rects[prev_start].y2 != rects[first_cur].y1) return cur_start;
    for (int64_t i = 0; i < cur_count; ++i)
        if (rects[prev_start + i].x1 != rects[first_cur + i].x1 ||
            rects[prev_start + i].x2 != rects[first_cur + i].x2)
            return cur_start;

    // The upper band takes over the lower one's bottom edge: bands at y 0 to 4 and 4 to 6 with
    // equal spans become one band at 0 to 6.
    r->num_rects -= cur_count;
    for (int64_t i = 0; i < cur_count; ++i)
        rects[prev_start + i].y2 = rects[first_cur + i].y2;
    // The grown band may also match the band added next, so it remains the one to compare with.
    if (cur == end) return prev_start;
    std::memmove(rects + first_cur, rects + cur,
                 static_cast<std::size_t>(end - cur) * sizeof(box64));
    return cur_start;
}

void region_union_overlap(region_data* r, const box64* r1, const box64* r1_end, const box64* r2,
                          const box64* r2_end, int64_t y1, int64_t y2) {
    box_sink out(r);
    auto merge = [&](const box64* b) {
        box64* last = out.last();
        // The last box may still belong to the band above, so its y range is checked before it is
        // widened. Equality in x counts, because touching boxes must become one: 0 to 10 and 10 to
        // 15 give 0 to 15.
        if (last && last->y1 == y1 && last->y2 == y2 && last->x2 >= b->x1) {
            if (last->x2 < b->x2) last->x2 = b->x2;
            return true;
        }
        return out.append(b->x1, y1, b->x2, y2);
    };
    // Taking boxes from both bands by increasing x1 means that a new box can only join the last
    // one written. On a tie either order gives the same result.
    while (r1 != r1_end && r2 != r2_end) {
        const box64* next = r1->x1 < r2->x1 ? r1++ : r2++;
        if (!merge(next)) return;
    }
    for (; r1 != r1_end; ++r1)
        if (!merge(r1)) return;
    for (; r2 != r2_end; ++r2)
        if (!merge(r2)) return;
}

void region_intersect_overlap(region_data* r, const box64* r1, const box64* r1_end, const box64* r2,
                              const box64* r2_end, int64_t y1, int64_t y2) {
    box_sink out(r);
    while (r1 != r1_end && r2 != r2_end) {
        const int64_t x1 = std::max(r1->x1, r2->x1);
        const int64_t x2 = std::min(r1->x2, r2->x2);
        if (x1 < x2 && !out.append(x1, y1, x2, y2)) return;
        // The box that ends first cannot meet anything further right, so its side advances; with
        // equal ends both do. For 0 to 10 against 5 to 20, the output is 5 to 10 and the first
        // side moves on.
        if (r1->x2 < r2->x2) {
            ++r1;
        } else if (r2->x2 < r1->x2) {
            ++r2;
        } else {
            ++r1;
            ++r2;
        }
    }
}

void region_subtract_overlap(region_data* r, const box64* m, const box64* m_end, const box64* s,
                             const box64* s_end, int64_t y1, int64_t y2) {
    box_sink out(r);
    // x is the left edge of what remains of the current minuend box. Taking 3 to 5 out of 0 to 10
    // writes 0 to 3, moves x to 5, and the loop at the end writes 5 to 10.
    int64_t x = m->x1;
    auto next_minuend = [&] {
        if (++m != m_end) x = m->x1;
    };
    // x has passed the subtrahend box: move on in the minuend or the subtrahend.
    auto after_subtrahend = [&] {
        x = s->x2;
        // A subtrahend box that reaches the end of this minuend box is kept, since it may also cut
        // into the next one.
        if (x >= m->x2)
            next_minuend();
        else
            ++s;
    };
    while (m != m_end && s != s_end) {
        if (s->x2 <= x) {
            ++s;
        } else if (s->x1 <= x) {
            // The subtrahend covers the left edge, so there is no piece to write before skipping
            // it.
            after_subtrahend();
        } else if (s->x1 < m->x2) {
            if (!out.append(x, y1, s->x1, y2)) return;
            after_subtrahend();
        } else {
            if (m->x2 > x && !out.append(x, y1, m->x2, y2)) return;
            next_minuend();
        }
    }
    // No subtrahend box is left; the first piece starts at x, which may lie inside its box.
    while (m != m_end) {
        if (!out.append(x, y1, m->x2, y2)) return;
        next_minuend();
    }
}

void region_append_non_overlap(region_data* r, const box64* band, const box64* band_end, int64_t y1,
                               int64_t y2) {
    box_sink out(r);
    for (; band != band_end; ++band)
        if (!out.append(band->x1, y1, band->x2, y2)) return;
}

// Leaves the destination's array only when the trimmed one could not be had.
void trim_storage(region_data* r) {
    // Shrinks only below a quarter of the capacity: 3 boxes in an array of 16 are cut to a
    // capacity of 3, while 4 boxes keep all 16.
    if (r->num_rects >= (r->size >> 2)) return;
    if (r->num_rects > 0) {
        if (box64* p = realloc_boxes(r->rects, r->num_rects)) {
            r->rects = p;
            r->size = r->num_rects;
        }
        return;
    }
    std::free(r->rects);
    r->rects = alloc_boxes(initial_boxes);
    r->size = r->rects ? initial_boxes : 0;
}

} // namespace

// The generic band-by-band operation. The overlap callback handles the y
// ranges where both sets have boxes; the non-overlap callbacks (optional)
// handle ranges where only one has.
void region_op(region_data* dest, const region_data* a, const region_data* b, overlap_fn overlap,
               non_overlap_fn non_overlap_a, non_overlap_fn non_overlap_b) {
    // The source cursors and ends are taken before the destination is reset, because a source that
    // is also the destination would lose its count and array pointer.
    box64* const old_rects = dest->rects;
    const box64* r1 = a->rects;
    const box64* r2 = b->rects;
    const box64* const r1_end = r1 + a->num_rects;
    const box64* const r2_end = r2 + b->num_rects;
    const int64_t ybot_start = std::min(a->extents.y1, b->extents.y1);

    // A source that is the destination counts as empty for the capacity.
    dest->num_rects = 0;
    int64_t capacity = std::max(a->num_rects, b->num_rects);
    capacity = capacity > INT64_MAX / growth_factor ? 0 : capacity * growth_factor;
    if (capacity == 0) capacity = initial_boxes;
    dest->rects = alloc_boxes(capacity);
    // The destination becomes a valid empty set without storage, and its old contents are gone.
    if (!dest->rects) {
        dest->size = 0;
        std::free(old_rects);
        return;
    }
    dest->size = capacity;

    // ybot is the bottom of the y range handled so far. A band that reaches below it keeps its
    // cursor, and later ranges start at ybot instead of the band's own top.
    int64_t ybot = ybot_start;
    int64_t prev_band = 0;
    // A band's end is found again only once its cursor has moved on.
    const box64* r1_band_end = r1 != r1_end ? band_end(r1, r1_end) : r1_end;
    const box64* r2_band_end = r2 != r2_end ? band_end(r2, r2_end) : r2_end;
    // Each pass handles the part of the upper band that lies above the other, then the range both
    // share. With a at y 0 to 10 and b at 4 to 6, a alone gives 0 to 4 and both give 4 to 6; a's
    // last part, 6 to 10, is left for a later pass or for rest.
    while (r1 != r1_end && r2 != r2_end) {
        int64_t cur_band = dest->num_rects;
        int64_t ytop;
        if (r1->y1 < r2->y1) {
            const int64_t top = std::max(r1->y1, ybot), bot = std::min(r1->y2, r2->y1);
            if (top != bot && non_overlap_a) non_overlap_a(dest, r1, r1_band_end, top, bot);
            ytop = r2->y1;
        } else if (r2->y1 < r1->y1) {
            const int64_t top = std::max(r2->y1, ybot), bot = std::min(r2->y2, r1->y1);
            if (top != bot && non_overlap_b) non_overlap_b(dest, r2, r2_band_end, top, bot);
            ytop = r1->y1;
        } else {
            ytop = r1->y1;
        }
        if (dest->num_rects != cur_band) prev_band = region_coalesce(dest, prev_band, cur_band);

        ybot = std::min(r1->y2, r2->y2);
        cur_band = dest->num_rects;
        // When the bands are disjoint in y, ybot lies at or above ytop and there is no shared
        // range.
        if (ybot > ytop) overlap(dest, r1, r1_band_end, r2, r2_band_end, ytop, ybot);
        if (dest->num_rects != cur_band) prev_band = region_coalesce(dest, prev_band, cur_band);

        // Only a band used up to its bottom is left behind; both cursors move when the bottoms are
        // equal.
        if (r1->y2 == ybot) {
            r1 = r1_band_end;
            if (r1 != r1_end) r1_band_end = band_end(r1, r1_end);
        }
        if (r2->y2 == ybot) {
            r2 = r2_band_end;
            if (r2 != r2_end) r2_band_end = band_end(r2, r2_end);
        }
    }

    const int64_t cur_band = dest->num_rects;
    // One source is exhausted by now, so the other's bands are copied without comparison. Only the
    // first can be partly used already, which is why its top is limited by ybot.
    auto rest = [&](const box64* r, const box64* end, non_overlap_fn fn) {
        while (r != end) {
            const box64* e = band_end(r, end);
            fn(dest, r, e, std::max(r->y1, ybot), r->y2);
            r = e;
        }
    };
    if (r1 != r1_end && non_overlap_a)
        rest(r1, r1_end, non_overlap_a);
    else if (r2 != r2_end && non_overlap_b)
        rest(r2, r2_end, non_overlap_b);
    if (dest->num_rects != cur_band) region_coalesce(dest, prev_band, cur_band);

    trim_storage(dest);
    // Freed only now, since r1 or r2 may have been reading from this array.
    std::free(old_rects);
}

namespace {

void region_copy(region_data* dst, const region_data* src) {
    // Copying a set onto itself would pass overlapping ranges to memcpy.
    if (dst == src) return;
    if (dst->size < src->num_rects) {
        box64* p = realloc_boxes(dst->rects, src->num_rects);
        // A failed copy leaves the destination empty rather than with its former boxes.
        if (!p) {
            std::free(dst->rects);
            *dst = region_data{};
            return;
        }
        dst->rects = p;
        dst->size = src->num_rects;
    }
    dst->num_rects = src->num_rects;
    dst->extents = src->extents;
    if (src->num_rects)
        std::memcpy(dst->rects, src->rects,
                    static_cast<std::size_t>(src->num_rects) * sizeof(box64));
}

bool extents_overlap(const box64& a, const box64& b) {
    // Strict comparisons: sets that only share an edge have no pixel in common.
    return a.x2 > b.x1 && a.x1 < b.x2 && a.y2 > b.y1 && a.y1 < b.y2;
}

bool covers(const box64& outer, const box64& inner) {
    return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 &&
           outer.y2 >= inner.y2;
}

} // namespace

region_data* region_init(region_data* set) {
    *set = region_data{};
    // The set was reset first, so it is a valid empty set even when this allocation fails.
    set->rects = alloc_boxes(initial_boxes);
    if (!set->rects) return nullptr;
    set->size = initial_boxes;
    return set;
}

int region_free(region_data* set) {
    std::free(set->rects);
    set->rects = nullptr;
    set->num_rects = 0;
    return 1;
}

int region_offset(region_data* set, int32_t dx, int32_t dy) {
    // Shifting every box by the same amount keeps order, gaps and merges intact, so no band has to
    // be rebuilt.
    for (int64_t i = 0; i < set->num_rects; ++i) {
        box64& b = set->rects[i];
        b.x1 += dx;
        b.x2 += dx;
        b.y1 += dy;
        b.y2 += dy;
    }
    set->extents.x1 += dx;
    set->extents.x2 += dx;
    set->extents.y1 += dy;
    set->extents.y2 += dy;
    return 1;
}

int region_union(const region_data* a, const region_data* b, region_data* destination) {
    if (a == b || a->num_rects == 0) {
        region_copy(destination, b);
        return 1;
    }
    if (b->num_rects == 0) {
        region_copy(destination, a);
        return 1;
    }
    // Covering by extents proves containment only for a single box, which fills its extents; a set
    // of several boxes can have holes there.
    if (a->num_rects == 1 && covers(a->extents, b->extents)) {
        region_copy(destination, a);
        return 1;
    }
    if (b->num_rects == 1 && covers(b->extents, a->extents)) {
        region_copy(destination, b);
        return 1;
    }
    const box64 ea = a->extents, eb = b->extents;
    region_op(destination, a, b, region_union_overlap, region_append_non_overlap,
              region_append_non_overlap);
    // A union reaches exactly the outer edges of its sources, so no scan of the boxes is needed.
    destination->extents = {std::min(ea.x1, eb.x1), std::min(ea.y1, eb.y1), std::max(ea.x2, eb.x2),
                            std::max(ea.y2, eb.y2)};
    return 1;
}

int region_intersect(const region_data* a, const region_data* b, region_data* destination) {
    if (a->num_rects == 0 || b->num_rects == 0 || !extents_overlap(a->extents, b->extents))
        destination->num_rects = 0;
    else
        region_op(destination, a, b, region_intersect_overlap, nullptr, nullptr);
    // An intersection can be smaller than both extents, so they are found again from the boxes;
    // for an empty result this sets them to 0.
    region_set_extents(destination);
    return 1;
}

int region_subtract(const region_data* minuend, const region_data* subtrahend,
                    region_data* destination) {
    if (minuend->num_rects == 0 || subtrahend->num_rects == 0 ||
        !extents_overlap(minuend->extents, subtrahend->extents)) {
        region_copy(destination, minuend);
        return 1;
    }
    // Ranges with only minuend boxes are copied whole, and ranges with only subtrahend boxes are
    // dropped by the null callback.
    region_op(destination, minuend, subtrahend, region_subtract_overlap, region_append_non_overlap,
              nullptr);
    region_set_extents(destination);
    return 1;
}

int region_equal(const region_data* a, const region_data* b) {
    if (a->num_rects != b->num_rects) return 0;
    if (a->num_rects == 0) return 1;
    if (!(a->extents == b->extents)) return 0;
    // Equal pixel sets have equal box lists because bands are merged and spans are maximal, so
    // comparing in order is enough.
    for (int64_t i = 0; i < a->num_rects; ++i)
        if (!(a->rects[i] == b->rects[i])) return 0;
    return 1;
}

int region_rect_in(const region_data* set, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    const int64_t x2 = int64_t{x} + width, y2 = int64_t{y} + height;
    const box64& e = set->extents;
    if (set->num_rects == 0 || x >= e.x2 || x2 <= e.x1 || y >= e.y2 || y2 <= e.y1) return rect_out;

    bool part_in = false, part_out = false;
    // Rows of the rectangle above ry are already decided. A box that spans the width moves ry to
    // its bottom, which also skips the rest of its band.
    int64_t ry = y;
    for (int64_t i = 0; i < set->num_rects; ++i) {
        const box64& b = set->rects[i];
        if (b.y2 <= ry) continue;
        if (b.y1 > ry) {
            part_out = true;
            // A gap after a covered part settles the answer as partial, and a box starting below
            // the rectangle ends the search.
            if (part_in || b.y1 >= y2) break;
            ry = b.y1;
        }
        if (b.x2 <= x) continue;
        if (b.x1 > x) {
            part_out = true;
            if (part_in) break;
        }
        if (b.x1 < x2) {
            part_in = true;
            if (part_out) break;
        }
        if (b.x2 >= x2) {
            ry = b.y2;
            if (ry >= y2) break;
        } else {
            // The box ends inside the rectangle, and boxes of a band have gaps between them, so
            // the rectangle is not fully covered. ry stays above y2, which gives rect_part.
            break;
        }
    }
    if (!part_in) return rect_out;
    return ry < y2 ? rect_part : rect_in;
}

} // namespace vask
