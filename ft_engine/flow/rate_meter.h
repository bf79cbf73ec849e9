// Throughput of one direction of a transfer: samples of accounted packets for
// the current rate and the rate limit, intervals between acknowledgement
// requests for the rate that sizes the window. Not thread-safe: the transfer's
// lock guards both meters.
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

    // Bytes per ms over the intervals, as of the last tick().
    uint64_t rate() const { return rate_; }
    // Bytes per ms over the samples.
    uint64_t current_rate() const;
    // How long to wait before sending more under a budget (bytes per second
    // divided by 1,024; the caller passes limit_bps × 97 / 100). 0 without a budget.
    int64_t limit_delay(int64_t budget) const;

    std::size_t sample_count() const { return samples_.size(); }
    std::size_t interval_count() const { return intervals_.size(); }

  private:
    struct sample {
        int64_t time;
        uint64_t bytes;
    };
    struct interval {
        int64_t start;
        int64_t duration; // -1 while open
        int64_t waited;
        uint64_t bytes;
    };
    void prune(int64_t at);

    clock_fn now_;
    std::deque<sample> samples_;
    // Intervals close oldest first, so the closed ones are a prefix; their
    // totals are kept as they close and leave, which keeps each packet and
    // each acknowledgement constant work however many intervals a minute holds.
    std::deque<interval> intervals_;
    std::size_t closed_ = 0;
    uint64_t closed_bytes_ = 0;
    int64_t closed_time_ = 0; // durations less waits
    uint64_t rate_ = 0;
};

} // namespace ft_impl
