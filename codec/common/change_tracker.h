// vask::change_tracker: what changed on the screen, what moved as a block
// (sent as CopyRect) and what was sent with loss and should be sent again
// without. One lives in every grabbed frame (filled by the capture driver)
// and one in the encoder, which absorbs each frame's and hands out one
// update per tick. Used by one thread at a time.
#pragma once

#include <list>

#include "codec/common/region.h"

namespace vask {

class change_tracker_i {
  public:
    virtual ~change_tracker_i() = default;
    virtual void add_changed(const Region& region) = 0;
    // A block move to `destination`: the source of pixel (x, y) is (x - dx, y - dy).
    virtual void add_copied(const Region& destination, const Point& delta) = 0;
};

struct update_info {
    Region refresh; // lossy areas still for 1,200 ms: send again without loss
    Region changed;
    Region copied;
    Point delta;
};

// The lossy area of one update still showing lossy pixels, and the part of it
// sent again without loss since.
struct lossy_record {
    Region pending;
    Region refreshed;
};

// What one update sent, by how it was sent, and the lossy areas whose
// refresh the update completed (filled by record_sent).
struct sent_regions {
    Region copied;
    Region lossy_marked;   // sent in final form
    Region lossy_back;     // lossy areas sent again into the back buffer
    Region lossy_unmarked; // JPEG sent while lossy_refresh is clear
    Region idle;
};

class change_tracker : public change_tracker_i {
  public:
    static constexpr int64_t history_slot_ms = 200;
    static constexpr int history_slots = 6;
    static constexpr int64_t history_cycle_ms = history_slot_ms * history_slots;

    change_tracker() = default;

    void add_changed(const Region& region) override;
    void add_copied(const Region& destination, const Point& delta) override;

    // Empties every region and record; the delta and the history time stay.
    void reset();

    // Fills out with what to send within clip; true when there is anything.
    // Reads the foundation's relative clock for the change history.
    bool get_update(update_info& out, const Region& clip);

    // Takes what an update sent (its copied, lossy_marked, lossy_back and
    // lossy_unmarked regions) out of the pending state and returns it; adds
    // the lossy areas whose refresh completed to sent's idle region.
    Region record_sent(sent_regions& sent);

    const Region& changed() const { return changed_; }
    const Region& copied() const { return copied_; }
    const Region& lossy() const { return lossy_; }
    const Point& delta() const { return delta_; }
    const std::list<lossy_record>& lossy_records() const { return records_; }

  private:
    void update_history(const Region& handed_out);

    Region changed_;
    Region copied_;
    Point delta_;
    Region lossy_;
    int64_t history_time_ = 0;
    Region history_[history_slots];
    std::list<lossy_record> records_;
};

// Snaps a region of five or more rectangles outward to a 12-pixel grid, then
// to a 16-pixel grid, within its bounding rectangle: fewer rectangles for a
// few more pixels.
void simplify_region(Region& region);

} // namespace vask
