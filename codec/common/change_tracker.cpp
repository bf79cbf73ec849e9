/*
 * Screen changes gather here until they are sent. The add calls collect changed areas and one
 * block move; get_update derives a clipped proposal from them, and record_sent later takes out
 * what really went, so changes that were not sent are offered again. All of copied_ shares the
 * single delta_, which is why a second move is merged, replaces the first or is turned into plain
 * changes. A ring of recently handed out areas holds back the lossless refresh of places that are
 * still changing.
 */
#include "codec/common/change_tracker.h"

#include <vector>

#include "foundation/base/clock.h"

namespace vask {

namespace {

constexpr int64_t simplify_min_rects = 5;
constexpr int64_t simplify_grids[] = {12, 16};

Region translated(const Region& r, const Point& d) {
    Region out(r);
    out.translate(d.x, d.y);
    return out;
}

Region intersection(const Region& a, const Region& b) {
    Region out(a);
    out.intersect(b);
    return out;
}

// Works in unsigned arithmetic because negating INT32_MIN would overflow a signed integer; here it
// wraps to itself.
Point negated(const Point& d) {
    return {static_cast<int32_t>(0u - static_cast<uint32_t>(d.x)),
            static_cast<int32_t>(0u - static_cast<uint32_t>(d.y))};
}

// The % operator keeps the sign of a, which would give a negative slot index: -1 modulo 1200 has
// to be 1199.
int64_t floor_mod(int64_t a, int64_t m) {
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

int history_slot_of(int64_t t) {
    return static_cast<int>(floor_mod(t, change_tracker::history_cycle_ms) /
                            change_tracker::history_slot_ms);
}

// Grows each box by g on every side and snaps it outward to the grid (with
// truncating division), within `bounds`.
Region snapped(const Region& r, int64_t g, const Rect& bounds) {
    Region out;
    const region_data& d = r.data();
    for (int64_t i = 0; i < d.num_rects; ++i) {
        const box64& b = d.rects[i];
        // With g = 12, a box from 25 to 30 becomes 12 to 48: 13 / 12 * 12 on the left and 53 / 12
        // * 12 on the right.
        const int64_t x1 = (b.x1 - g) / g * g, x2 = (b.x2 + 2 * g - 1) / g * g;
        const int64_t y1 = (b.y1 - g) / g * g, y2 = (b.y2 + 2 * g - 1) / g * g;
        out.add_rect({static_cast<int32_t>(x1), static_cast<int32_t>(y1),
                      static_cast<int32_t>(x2 - x1), static_cast<int32_t>(y2 - y1)});
    }
    out.intersect_rect(bounds);
    return out;
}

} // namespace

void simplify_region(Region& region) {
    const Rect bounds = region.bounding_rect();
    Region r(region);
    // The count is tested again for each grid, so a region that the first pass brings below five
    // rectangles skips the second.
    for (int64_t g : simplify_grids)
        if (r.num_rects() >= simplify_min_rects) r = snapped(r, g, bounds);
    if (!r.equals(region)) region.swap(r);
}

void change_tracker::add_changed(const Region& region) {
    // An overlap with copied_ may stand for now; get_update resolves it in favour of the change.
    changed_.add_region(region);
}

void change_tracker::add_copied(const Region& dest, const Point& delta) {
    if (!dest.has_rects()) return;
    const Region source = translated(dest, negated(delta));
    Region overlap = intersection(source, copied_);
    if (!overlap.has_rects()) {
        // The moves are unrelated and only one delta can be kept, so the one with the larger
        // bounding box stays a copy; on a tie the new one does.
        if (rect_area(copied_.bounding_rect()) > rect_area(dest.bounding_rect())) {
            changed_.add_region(dest);
            return;
        }
        // The new move wins: destination pixels whose source is stale, and
        // the old move's destination, become plain changes.
        changed_.add_region(translated(intersection(source, changed_), delta));
        changed_.add_region(copied_);
        copied_ = dest;
        delta_ = delta;
        return;
    }
    // Pixels moved again: their stale parts follow them; the rest of both moves is changed.
    changed_.add_region(translated(intersection(overlap, changed_), delta));
    overlap.translate(delta.x, delta.y);
    Region rest(dest);
    rest.add_region(copied_);
    rest.subtract(overlap);
    changed_.add_region(rest);
    copied_.swap(overlap);
    // A block moved by 10 and then by 5 is sent as one copy by 15 from where it first was.
    delta_ = point_add(delta_, delta);
}

void change_tracker::reset() {
    changed_.clear();
    copied_.clear();
    lossy_.clear();
    for (Region& h : history_)
        h.clear();
    records_.clear();
}

void change_tracker::update_history(const Region& handed_out) {
    const int64_t t = tarq::relative_time();
    int cleared = 0;
    // Six steps empty the whole ring, so a long pause costs no more than that.
    while (t - history_time_ > history_cycle_ms && cleared < history_slots) {
        history_[history_slot_of(history_time_)].clear();
        history_time_ += history_slot_ms;
        ++cleared;
    }
    const int k = history_slot_of(t);
    // Within one cycle, entering another slot drops what it held from the previous round, as when
    // calls at 350 and 420 ms go from slot 1 to slot 2; calls in the same slot add up.
    if (cleared == 0 && k != history_slot_of(history_time_)) history_[k].clear();
    history_time_ = t;
    history_[k].add_region(handed_out);
}

bool change_tracker::get_update(update_info& out, const Region& clip) {
    out.refresh.clear();
    copied_.subtract(changed_);

    out.changed = intersection(changed_, clip);
    simplify_region(out.changed);

    out.copied = copied_;
    // Simplifying may have grown the changed area over copied pixels, so they are taken out once
    // more.
    out.copied.subtract(out.changed);
    out.copied.intersect(clip);
    out.delta = delta_;

    // Recorded before the refresh is worked out, so that what changes in this very update is
    // already excluded from it.
    update_history(out.changed);

    if (copied_.has_rects() && lossy_.has_rects()) {
        // Lossy pixels move with the block.
        Region moved = intersection(lossy_, translated(copied_, negated(delta_)));
        // The source goes before the destination is added, since the two may overlap: rows 0 to 10
        // moved down by 5 would otherwise lose rows 5 to 10.
        lossy_.subtract(moved);
        moved.translate(delta_.x, delta_.y);
        lossy_.add_region(moved);
    }

    if (lossy_.has_rects()) {
        out.refresh = lossy_;
        for (const Region& h : history_)
            if (h.has_rects()) out.refresh.subtract(h);
        out.refresh.intersect(clip);
    }
    return out.copied.has_rects() || out.changed.has_rects() || out.refresh.has_rects();
}

Region change_tracker::record_sent(sent_regions& ctx) {
    Region sent(ctx.lossy_marked);
    sent.add_region(ctx.copied);
    sent.add_region(ctx.lossy_unmarked);
    copied_.subtract(sent);
    changed_.subtract(sent);

    lossy_.subtract(ctx.lossy_marked);
    lossy_.subtract(ctx.lossy_back);
    // Added last, so an area sent both ways in one update stays lossy.
    lossy_.add_region(ctx.lossy_unmarked);

    Region overdrawn(ctx.lossy_marked);
    overdrawn.add_region(ctx.lossy_unmarked);
    for (auto it = records_.begin(); it != records_.end();) {
        if (overdrawn.has_rects()) {
            it->pending.subtract(overdrawn);
            it->refreshed.subtract(overdrawn);
        }
        if (ctx.lossy_back.has_rects()) {
            Region back = intersection(ctx.lossy_back, it->pending);
            if (back.has_rects()) it->refreshed.add_region(back);
        }
        // A record whose pixels were all drawn over is dropped without being reported idle.
        // Otherwise refreshed is a part of pending, so equality means that the refresh is
        // complete.
        if (!it->pending.has_rects()) {
            it = records_.erase(it);
        } else if (it->refreshed.equals(it->pending)) {
            ctx.idle.add_region(it->pending);
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
    // Appended after the loop, where this update's own overdrawn area would have emptied the new
    // record at once.
    if (ctx.lossy_unmarked.has_rects()) records_.push_back({ctx.lossy_unmarked, Region()});
    return sent;
}

} // namespace vask
