// Time bases. Timeouts and timers use relative_time(), a monotonic millisecond
// tick; log stamps and wall-clock values use wall_time_ms(). The host may
// replace each through the runtime table.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarq {

struct time_parts {
    int64_t seconds;
    int64_t milliseconds; // 0 to 999
};

// Start-up: tzset and the monotonic probe, then the clock state.
void clock_init();
void clock_state_init();
bool monotonic_clock_usable();

int64_t relative_time();
int64_t wall_time_ms();
int64_t realtime_ms();
time_parts split_ms(int64_t ms);
time_parts wall_time_parts();
time_parts relative_time_parts();

void monotonic_now(timespec& out); // throws "clock_monotonic"
void realtime_now(timespec& out);  // throws "clock_realtime"
int64_t monotonic_ns();
int64_t timespec_to_ns(const timespec& t);
int64_t ns_to_ms(int64_t ns);
int64_t process_ticks();

// Longest timeout honoured; larger values are capped (about 31 years).
inline constexpr int64_t max_timeout_ms = int64_t{1000} * 60 * 60 * 24 * 365 * 31;
// Clamps a timeout to [0, max_timeout_ms]: negative means "do not wait".
constexpr int64_t clamp_timeout_ms(int64_t ms) {
    return ms < 0 ? 0 : (ms > max_timeout_ms ? max_timeout_ms : ms);
}
// Adds a (clamped) timeout to an absolute time, keeping tv_nsec in [0, 1e9).
void timespec_add_ms(timespec& t, int64_t ms);

} // namespace tarq
