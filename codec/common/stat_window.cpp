/*
 * Keeps sliding counts, sums and maxima over a ring of time slots, and turns the time spent in
 * each encoding state into percentages for a metric. Adding a sample or taking the mean first
 * advances the window, which clears expired slots and takes them out of the running totals, so the
 * mean needs no walk over the slots. The timer has to be started with mark_encoding_start before
 * it credits time to a state; report then closes the open state and shares out the total.
 */
#include "codec/common/stat_window.h"

#include <algorithm>

#include "codec/common/clock.h"
#include "codec/common/flags.h"
#include "flags/metrics/stats.h"

namespace vask {

namespace {

uint64_t now_ms() {
    return static_cast<uint64_t>(clock_ms());
}

bool valid_state(int32_t s) {
    return s >= 0 && s < encoding_timer::state_count;
}

tarq::metric::stats_ifc* encoding_metric(const char* name) {
    return tarq::metric::get_manager()->get_or_create(name, [](const char* n) {
        return tarq::metric::define_enum(tarq::metric::get_manager(), n,
                                         encoding_timer::state_count);
    });
}

tarq::metric::stats_ifc* encoding_shares() {
    static tarq::metric::stats_ifc* const s = encoding_metric("vask.encoding");
    return s;
}

tarq::metric::stats_ifc* encoding_starts() {
    static tarq::metric::stats_ifc* const s = encoding_metric("vask.encoding_start");
    return s;
}

} // namespace

void stat_window::advance(uint64_t now) {
    const uint64_t p = now / slot_ms_;
    // The distance is unsigned: a jump of more than ten periods leaves nothing to keep, and a tick
    // from before the newest period wraps to a huge distance and empties the window too.
    if (p - index_ > slot_count) {
        for (slot& s : slots_)
            s = slot{};
        index_ = p;
        count_ = sum_ = max_ = 0;
        return;
    }
    bool recompute_max = false;
    while (index_ < p) {
        ++index_;
        slot& s = slots_[index_ % slot_count];
        count_ -= s.count;
        sum_ -= s.sum;
        // A maximum cannot be subtracted like the count and sum, so the remaining slots are
        // searched again, but only when a dropped slot held it.
        if (s.max == max_) recompute_max = true;
        s = slot{};
    }
    if (recompute_max) {
        max_ = 0;
        for (const slot& s : slots_)
            max_ = std::max(max_, s.max);
    }
}

void stat_window::add(uint64_t value) {
    add_at(value, now_ms());
}

void stat_window::add_at(uint64_t value, uint64_t now) {
    advance(now);
    slot& s = slots_[index_ % slot_count];
    s.count += 1;
    s.sum += value;
    s.max = std::max(s.max, value);
    count_ += 1;
    sum_ += value;
    max_ = std::max(max_, value);
}

uint64_t stat_window::mean(uint64_t now) {
    advance(now);
    return count_ ? sum_ / count_ : 0;
}

void stat_record::add(uint64_t value) {
    add_at(value, now_ms());
}

void stat_record::add_at(uint64_t value, uint64_t now) {
    window_.add_at(value, now);
    total_sum_ += value;
    total_count_ += 1;
}

double stat_record::lifetime_mean() const {
    return total_count_ ? static_cast<double>(total_sum_) / static_cast<double>(total_count_)
                        : -1.0;
}

uint64_t encoding_timer::spent(int32_t state) const {
    return valid_state(state) ? spent_[state] : 0;
}

void encoding_timer::switch_state(int32_t new_state) {
    if (new_state == state_) return;
    // Before the start only state_ changes, so a state set early becomes the first one timed.
    if (running_) {
        const uint64_t e = now_ms() - start_;
        // Both values count from start_: switches at 100 and 250 ms credit 150 ms to the state
        // between them.
        if (valid_state(state_)) spent_[state_] += e - elapsed_at_switch_;
        elapsed_at_switch_ = e;
    }
    state_ = new_state;
}

void encoding_timer::report() {
    report(encoding_shares());
}

void encoding_timer::report(tarq::metric::stats_ifc* target) {
    switch_state(no_state);
    const uint64_t total = now_ms() - start_;
    if (total == 0) return;
    for (int32_t k = 0; k < state_count; ++k) {
        // Half the total is added to round to nearest: 50 of 400 ms gives (5000 + 200) / 400 = 13.
        // Shares that round to 0 are not added.
        const uint64_t percent = (spent_[k] * 100 + total / 2) / total;
        if (percent != 0) target->add(k + 1, static_cast<int32_t>(percent));
    }
}

void mark_encoding_start(encoding_timer& timer) {
    timer.running_ = 1;
    timer.elapsed_at_switch_ = 0;
    timer.start_ = now_ms();
    if (flags::new_metrics.enabled() && valid_state(timer.state_))
        encoding_starts()->add(timer.state_ + 1, 1);
}

} // namespace vask
