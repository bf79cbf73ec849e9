// Throughput of one direction of a transfer: samples of accounted packets for
// the current rate and the rate limit, intervals between acknowledgement
// requests for the rate that sizes the window. Not thread-safe: the transfer's
// lock guards both meters.
//
// Both are kept in fixed time buckets, so a meter's memory is set by the
// half minute and minute it looks back over, never by the packet rate.
#pragma once

#include <cstdint>
#include <deque>

namespace ft_impl {

class rate_meter {
  public:
    using clock_fn = int64_t (*)();              // milliseconds, monotonic
    explicit rate_meter(clock_fn now = nullptr); // null: tarq::relative_time

    // One sent packet; marked when it asked for an acknowledgement, which
    // opens a new interval.
    void add(uint64_t bytes, bool marked);
    // One received packet (no intervals).
    void add_sample(uint64_t bytes);
    // Time the sender spent pacing counts against the open interval.
    void record_wait(int64_t ms);
    // Closes the oldest open interval and recomputes rate().
    void tick();
    // Prunes as if 25 s had passed, so stale samples leave the limit's view.
    void prune_ahead();

    // Bytes per ms over the time the closed intervals covered, as of the last tick().
    uint64_t rate() const { return rate_; }
    // Bytes per ms over the samples.
    uint64_t current_rate() const;
    // How long to wait before sending more under a budget (bytes per second
    // divided by 1,024; the caller passes limit_bps × 97 / 100). 0 without a budget.
    int64_t limit_delay(int64_t budget) const;

    // Sample buckets; interval buckets and open intervals.
    std::size_t sample_count() const { return samples_.size(); }
    std::size_t interval_count() const { return closed_.size() + open_.size(); }

  private:
    // The samples of one bucket's width, timed by the first of them: for
    // packets that arrive further apart than the width, one per packet.
    struct sample {
        int64_t time;
        uint64_t bytes;
    };
    struct open_interval {
        int64_t start;
        int64_t waited;
        uint64_t bytes;
    };
    // Closed intervals that started within one bucket's width. Intervals
    // close in the order they opened, so starts and ends both rise and the
    // time they cover is what each adds beyond the end of the one before;
    // the first one's own length is kept for when its predecessor goes.
    struct closed_bucket {
        int64_t start;
        int64_t covered;
        int64_t waited;
        uint64_t bytes;
        int64_t first_length;
        int64_t first_covered;
    };
    void prune(int64_t at);
    void append_sample(int64_t now, uint64_t bytes);

    clock_fn now_;
    std::deque<sample> samples_;
    std::deque<open_interval> open_;
    std::deque<closed_bucket> closed_;
    int64_t last_end_ = 0; // of the last closed interval
    uint64_t closed_bytes_ = 0;
    int64_t closed_time_ = 0; // covered less waited
    uint64_t rate_ = 0;
};

} // namespace ft_impl
