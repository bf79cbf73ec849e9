// The sender's window and chunk sizing from the measured rate, and the pacing
// that enforces a rate limit. The transfer holds one flow_control and two
// rate_meters under its lock; these functions do the arithmetic and leave
// executors and timers to the transfer through pace_hooks.
#pragma once

#include <cstdint>
#include <functional>

namespace tarq {
class rec_mutex;
}

namespace ft_impl {

class rate_meter;

// Window arithmetic is 64-bit and clamped: rate × 1,664 outgrows 32 bits on
// a fast link.
inline constexpr int64_t window_ms = 1664; // ms of data in flight at the measured rate
inline constexpr int64_t min_rate = 10;    // bytes per ms
inline constexpr int64_t max_window = int64_t{1} << 30;
inline constexpr int64_t small_window = 10000; // below and at it: smallest chunk
inline constexpr int64_t min_chunk = 200;
inline constexpr int64_t chunks_per_window = 50;
inline constexpr int64_t max_pace_delay_ms = 900;

struct flow_control {
    int64_t window = 16384;       // may go negative while acknowledgements are awaited
    int64_t ack_threshold = 8192; // the packet that reaches it asks for an acknowledgement
    int64_t chunk_size = 1024;    // bytes per file read
    int64_t outstanding_acks = 0;
    int64_t limit_bps = 0; // 0 or negative: none
    bool pacing_wait = false;

    // A receiving transfer does not use the window.
    static flow_control receiving() { return {0, 0, 0, 0, 0, false}; }
};

struct window_sizes {
    int64_t window;
    int64_t ack_threshold;
    int64_t chunk_size;
};
// The sizes for a measured rate (bytes per ms) under a limit.
window_sizes size_window(uint64_t rate, int64_t limit_bps);

// The acknowledgement step: true when the last outstanding acknowledgement
// arrived and the window was resized under the lock; the caller then posts
// the pump step.
[[nodiscard]] bool on_ack(flow_control& flow, rate_meter& wire, tarq::rec_mutex& lock);

// The pacing delay for the next send (0 without a limit), capped at 900 ms.
int64_t pace_delay(const rate_meter& wire, int64_t limit_bps);

struct pace_hooks {
    // Blocks the executor's thread (without improve_bps_handling).
    std::function<void(int64_t ms)> sleep;
    // Schedules a task on the transfer's executor after delay_ms that calls
    // end_pacing_wait(start) and runs the pump (with improve_bps_handling).
    std::function<void(int64_t delay_ms, int64_t start)> resume_after;
    // The clock for start; null: tarq::relative_time.
    int64_t (*now)() = nullptr;
};

// The pacing step: true when a timed wait started and the pump must stop now.
// Takes the lock only around the meter; no lock is held while sleeping.
[[nodiscard]] bool pace(flow_control& flow, rate_meter& wire, tarq::rec_mutex& lock,
                        const pace_hooks& hooks);

// The end of a timed wait: clears pacing_wait and charges the waited time.
void end_pacing_wait(flow_control& flow, rate_meter& wire, tarq::rec_mutex& lock, int64_t start,
                     int64_t (*now)() = nullptr);

} // namespace ft_impl
