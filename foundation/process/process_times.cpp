/*
 * Measures the share of elapsed time that the process spent in system and in user mode over a
 * sliding window. Samples lie in a map ordered by millisecond tick, while the records inside count
 * times() ticks; the ratios divide one record difference by another, so the two units never mix. A
 * reading takes a fresh sample, walks back to one at least a window older, compares the two and
 * then discards what later readings no longer need.
 */
#include "foundation/process/process_times.h"

#include <sys/times.h>

#include <algorithm>
#include <cstdint>

#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/process/system_info.h"

namespace tarq {

namespace {
constexpr int64_t min_sample_gap_ms = 20;
}

std::unique_ptr<process_time_record> process_time_record::create(bool per_thread) {
    tms t;
    clock_t elapsed = times(&t);
    // times() counts for the whole process, so a per-thread request cannot be met.
    if (elapsed == static_cast<clock_t>(-1) || per_thread) raise_error_in("process_time_record");
    auto r = std::make_unique<process_time_record>();
    r->system = t.tms_stime;
    r->user = t.tms_utime;
    r->elapsed = elapsed;
    return r;
}

void process_time_record::diff(const process_time_record& a, const process_time_record& b,
                               int64_t& system, int64_t& user, int64_t& elapsed,
                               bool times_cpu_count) {
    diff(a, b, system, user, elapsed, times_cpu_count, get_cpu_count());
}

void process_time_record::diff(const process_time_record& a, const process_time_record& b,
                               int64_t& system, int64_t& user, int64_t& elapsed,
                               bool times_cpu_count, int cpu_count) {
    system = user = elapsed = 0;
    if (a.per_thread != b.per_thread) return;
    // If the elapsed count has not grown, all three results stay 0, and usage_at turns that into
    // ratios of 0.0.
    if (a.elapsed < b.elapsed) {
        elapsed = b.elapsed - a.elapsed;
        system = b.system - a.system;
        user = b.user - a.user;
    }
    if (times_cpu_count) elapsed *= cpu_count;
    // Several threads can use more CPU ticks than have elapsed: 400 user ticks in 100 elapsed
    // raise elapsed to 400, a ratio of 1. With 8 processors counted in, elapsed is already 800 and
    // the ratio is 0.5.
    if (system + user > elapsed) elapsed = system + user;
}

std::unique_ptr<process_times> process_times::create(uint64_t window_ms, bool per_thread) {
    // The constructor is private, which rules out make_unique here.
    std::unique_ptr<process_times> p(new process_times(window_ms, per_thread));
    p->sample();
    return p;
}

void process_times::sample() {
    const int64_t now = relative_time();
    // Calls close together share a sample: after one at 1000, a call at 1019 adds nothing and one
    // at 1020 does.
    if (!samples_.empty() && samples_.rbegin()->first > now - min_sample_gap_ms) return;
    samples_[now] = process_time_record::create(per_thread_ != 0);
}

void process_times::add_sample(int64_t tick, std::unique_ptr<process_time_record> rec) {
    samples_[tick] = std::move(rec);
}

void process_times::usage(double& system_ratio, double& user_ratio, bool times_cpu_count) {
    sample();
    usage_at(system_ratio, user_ratio, times_cpu_count);
}

void process_times::usage_at(double& system_ratio, double& user_ratio, bool times_cpu_count) {
    if (samples_.empty()) return;
    const auto newest = std::prev(samples_.end());
    // Capped before the cast, so that a huge window does not turn negative and match at once.
    const int64_t window = static_cast<int64_t>(std::min<uint64_t>(window_ms_, INT64_MAX));
    auto s = newest;
    for (;;) {
        if (newest->first - s->first >= window) break;
        if (s == samples_.begin()) return; // less than one window of samples
        --s;
    }
    int64_t system, user, elapsed;
    process_time_record::diff(*s->second, *newest->second, system, user, elapsed, times_cpu_count);
    system_ratio = elapsed ? static_cast<double>(system) / static_cast<double>(elapsed) : 0.0;
    user_ratio = elapsed ? static_cast<double>(user) / static_cast<double>(elapsed) : 0.0;

    // Keep the newest sample older than the window and everything after it.
    if (samples_.size() < 2) return;
    // One sample beyond the window must survive as the start of the next reading. With a window of
    // 1000 and samples at 0, 500, 900 and 2000, the walk stops at 900 and erases 0 and 500; erase
    // leaves its end position in place.
    for (auto p = newest;; --p) {
        if (newest->first - p->first > window) {
            samples_.erase(samples_.begin(), p);
            return;
        }
        if (p == samples_.begin()) return;
    }
}

} // namespace tarq
