#include "ft_engine/flow/rate_meter.h"

#include <algorithm>

#include "foundation/base/clock.h"

namespace ft_impl {

namespace {

constexpr int64_t sample_age_ms = 30001;   // samples older than this go, keeping 2
constexpr int64_t interval_age_ms = 60001; // intervals older than this go, keeping 2
constexpr std::size_t kept = 2;
constexpr int64_t prune_ahead_ms = 25000;
constexpr int64_t limit_windows_ms[] = {7000, 5000, 2000};
constexpr uint64_t kib = 1024;
// At most 1,201 sample buckets (19 KiB) and 61 interval buckets a meter; the
// limit's shortest window of 2 s then errs by at most 1.25 % at its edge.
constexpr int64_t sample_bucket_ms = 25;
constexpr int64_t interval_bucket_ms = 1000;

} // namespace

rate_meter::rate_meter(clock_fn now) : now_(now ? now : &tarq::relative_time) {}

void rate_meter::prune(int64_t at) {
    while (samples_.size() > kept && at - samples_.front().time >= sample_age_ms)
        samples_.pop_front();
}

void rate_meter::append_sample(int64_t now, uint64_t bytes) {
    if (!samples_.empty() && now - samples_.back().time < sample_bucket_ms)
        samples_.back().bytes += bytes;
    else
        samples_.push_back({now, bytes});
    prune(now);
}

void rate_meter::add(uint64_t bytes, bool marked) {
    const int64_t now = now_();
    if (marked)
        open_.push_back({now, 0, bytes});
    else if (!open_.empty())
        open_.front().bytes += bytes; // the oldest open one
    append_sample(now, bytes);
}

void rate_meter::add_sample(uint64_t bytes) {
    append_sample(now_(), bytes);
}

void rate_meter::record_wait(int64_t ms) {
    if (!open_.empty()) open_.back().waited += ms;
}

void rate_meter::tick() {
    const int64_t now = now_();
    // Only the oldest open interval is finished by this acknowledgement.
    if (!open_.empty()) {
        const open_interval i = open_.front();
        open_.pop_front();
        const int64_t covered = now - std::max(i.start, last_end_);
        last_end_ = now;
        if (closed_.empty() || i.start - closed_.back().start >= interval_bucket_ms)
            closed_.push_back({i.start, 0, 0, 0, now - i.start, covered});
        closed_bucket& b = closed_.back();
        b.covered += covered;
        b.waited += i.waited;
        b.bytes += i.bytes;
        closed_bytes_ += i.bytes;
        closed_time_ += covered - i.waited;
    }
    // Waits longer than the interval would make the time negative.
    rate_ = closed_time_ > 0 ? closed_bytes_ / static_cast<uint64_t>(closed_time_) : 0;
    while (closed_.size() > kept && now - closed_.front().start >= interval_age_ms) {
        const closed_bucket& gone = closed_.front();
        closed_bytes_ -= gone.bytes;
        closed_time_ -= gone.covered - gone.waited;
        closed_.pop_front();
        // The next one's first interval now covers its whole length.
        closed_bucket& next = closed_.front();
        closed_time_ += next.first_length - next.first_covered;
        next.covered += next.first_length - next.first_covered;
        next.first_covered = next.first_length;
    }
}

void rate_meter::prune_ahead() {
    prune(now_() + prune_ahead_ms);
}

uint64_t rate_meter::current_rate() const {
    if (samples_.empty()) return 0;
    const int64_t span = now_() - samples_.front().time;
    if (span <= 0) return 0;
    uint64_t bytes = 0;
    for (const auto& s : samples_)
        bytes += s.bytes;
    return bytes / static_cast<uint64_t>(span);
}

int64_t rate_meter::limit_delay(int64_t budget) const {
    if (budget <= 0) return 0;
    const auto b = static_cast<uint64_t>(budget);
    const int64_t now = now_();
    int64_t d[3] = {0, 0, 0};
    int64_t previous = 0;
    for (std::size_t w = 0; w < 3; ++w) {
        uint64_t sum = 0;
        int64_t span = 0;
        for (const auto& s : samples_) {
            const int64_t age = now - s.time;
            if (age >= limit_windows_ms[w]) continue;
            sum += s.bytes;
            if (span == 0) span = age; // the oldest sample in the window with an age
        }
        if (span > 0) sum = sum * 1000 / static_cast<uint64_t>(span);
        d[w] = (sum / kib) > b ? static_cast<int64_t>((sum - b * kib) / b) : previous;
        previous = d[w];
    }
    return (d[0] + 2 * d[1] + d[2]) / 4;
}

} // namespace ft_impl
