/*
 * Turns the measured rate into the sender's window and holds sending under a limit. on_ack resizes
 * once the last awaited acknowledgement is in; pace runs ahead of the next send and either sleeps
 * or starts a timed wait that end_pacing_wait closes. Both ways charge the wait to the meter,
 * whose rate leaves pacing time out. The lock covers the meter calls alone.
 */
#include "ft_engine/flow/flow_control.h"

#include <algorithm>

#include "foundation/base/clock.h"
#include "foundation/base/mutex.h"
#include "ft_engine/engine_flags.h"
#include "ft_engine/flow/rate_meter.h"

namespace ft_impl {

namespace {

// The chunk size has no jump at either bound: 819,249 / 50 is 16,384, the largest chunk, and
// 10,000 / 50 is 200, the smallest.
constexpr int64_t large_window = 819250; // from here on: the largest chunk
constexpr int64_t max_chunk = 16384;
// 842 × 107 / 100 is 900, so scaling meets the cap without a jump.
constexpr int64_t delay_scale_percent = 107;
// A scaled delay from here on is capped (842 ms is the last one scaled).
constexpr int64_t scaled_delay_cap = 90100;
constexpr int64_t budget_percent = 97;

int64_t now_of(int64_t (*now)()) {
    return now ? now() : tarq::relative_time();
}

} // namespace

window_sizes size_window(uint64_t rate, int64_t limit_bps) {
    int64_t r = rate > static_cast<uint64_t>(max_window) ? max_window : static_cast<int64_t>(rate);
    r = std::max(r, min_rate);
    // Applied after the floor, so a limit of 5 still counts and gives a window of 8,320.
    if (limit_bps >= 1 && limit_bps < r) r = limit_bps;
    const int64_t window = r > max_window / window_ms ? max_window : r * window_ms;
    int64_t chunk = min_chunk;
    if (window >= large_window)
        chunk = max_chunk;
    else if (window >= small_window)
        chunk = window / chunks_per_window;
    return {window, window / 2, chunk};
}

bool on_ack(flow_control& flow, rate_meter& wire, tarq::rec_mutex& lock) {
    if (--flow.outstanding_acks != 0) return false;
    uint64_t rate = 0;
    {
        tarq::lock_guard hold(lock);
        rate = wire.rate();
        wire.prune_ahead();
    }
    const window_sizes s = size_window(rate, flow.limit_bps);
    flow.window = s.window;
    flow.ack_threshold = s.ack_threshold;
    flow.chunk_size = s.chunk_size;
    return true;
}

int64_t pace_delay(const rate_meter& wire, int64_t limit_bps) {
    if (limit_bps < 1) return 0;
    const int64_t delay = wire.limit_delay(limit_bps * budget_percent / 100);
    // Scaled up a little to land under the limit rather than on it.
    return delay * delay_scale_percent < scaled_delay_cap ? delay * delay_scale_percent / 100
                                                          : max_pace_delay_ms;
}

bool pace(flow_control& flow, rate_meter& wire, tarq::rec_mutex& lock, const pace_hooks& hooks) {
    if (flow.limit_bps < 1) return false;
    int64_t delay = 0;
    {
        tarq::lock_guard hold(lock);
        delay = pace_delay(wire, flow.limit_bps);
    }
    if (!ft_impl::flags::improve_bps_handling.enabled()) {
        if (hooks.sleep) hooks.sleep(delay);
        tarq::lock_guard hold(lock);
        wire.record_wait(delay);
        return false;
    }
    if (delay == 0) return false;
    // Set before scheduling, so the resumed task cannot clear it first and leave it standing.
    flow.pacing_wait = true;
    hooks.resume_after(delay, now_of(hooks.now));
    return true;
}

void end_pacing_wait(flow_control& flow, rate_meter& wire, tarq::rec_mutex& lock, int64_t start,
                     int64_t (*now)()) {
    flow.pacing_wait = false;
    tarq::lock_guard hold(lock);
    // Charges the time that really passed, a late timer included; start must come from the same
    // clock.
    wire.record_wait(now_of(now) - start);
}

} // namespace ft_impl
