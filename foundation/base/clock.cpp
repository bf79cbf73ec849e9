/*
 * Supplies monotonic and wall-clock milliseconds, from the host's slot when it is filled and from
 * the system clocks otherwise. clock_init() has to run before clock_state_init(), which uses its
 * probe to choose between a monotonic start point and a fallback that adds up times() ticks. The
 * fallback's counters are shared between threads and guarded by the lock in the state.
 */
#include "foundation/base/clock.h"

#include <sys/times.h>
#include <unistd.h>

#include <ctime>
#include <limits>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"

namespace tarq {

namespace {

constexpr int64_t ns_per_ms = 1'000'000;
constexpr int64_t ns_per_s = 1'000'000'000;

bool g_monotonic_usable = false;

struct clock_state {
    int64_t ticks_per_second = 100;
    rec_mutex lock;
    int64_t start_ns = 0;   // monotonic start
    int64_t last_ticks = 0; // times() fallback
    int64_t accumulated_ms = 0;
};
clock_state* g_state = nullptr;

// A sum can overflow only when both operands have the same sign, so the sign of b tells which
// limit to return.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// Adds the time since the previous call: at 100 ticks per second, 250 new ticks give 250 * 1000 /
// 100 = 2500 ms. The ticks are read under the lock so that two threads cannot count the same span
// twice.
int64_t fallback_relative_time() {
    lock_guard g(g_state->lock);
    const int64_t t = process_ticks();
    int64_t delta_ms;
    if (__builtin_mul_overflow(t - g_state->last_ticks, int64_t{1000}, &delta_ms))
        delta_ms = std::numeric_limits<int64_t>::max();
    g_state->accumulated_ms =
        saturating_add(g_state->accumulated_ms, delta_ms / g_state->ticks_per_second);
    g_state->last_ticks = t;
    return g_state->accumulated_ms;
}

} // namespace

void clock_init() {
    tzset();
    timespec ts;
    g_monotonic_usable = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
}

void clock_state_init() {
    auto* s = new clock_state;
    if (g_monotonic_usable) {
        s->start_ns = monotonic_ns();
    } else {
        long tps = sysconf(_SC_CLK_TCK);
        // sysconf() returns -1 on failure; the replacement also keeps the later division away from
        // zero.
        s->ticks_per_second = tps > 0 ? tps : 100;
        s->last_ticks = process_ticks();
    }
    // Published last, because the readers take a non-null g_state as fully set up.
    g_state = s;
}

bool monotonic_clock_usable() {
    return g_monotonic_usable;
}

int64_t relative_time() {
    if (auto f = host::slots.relative_time) return f();
#ifdef TARQ_HOST_ONLY_SERVICES
    raise_error_in("relative_time");
#endif
    // Without a state the start counts as 0 and the raw monotonic reading comes back, so values
    // from before and after clock_state_init() do not share an origin.
    if (g_monotonic_usable) return (monotonic_ns() - (g_state ? g_state->start_ns : 0)) / ns_per_ms;
    if (!g_state) return 0;
    return fallback_relative_time();
}

int64_t wall_time_ms() {
    if (auto f = host::slots.wall_time) return f();
    if (!g_state) return realtime_ms(); // before start-up finished
    // Without a monotonic clock, realtime_ms() can reach the tick fallback, which takes this lock
    // again; that works only because rec_mutex is recursive.
    lock_guard g(g_state->lock);
    return realtime_ms();
}

int64_t realtime_ms() {
    if (auto f = host::slots.wall_time_v2) return f();
    // The result is dropped: without a host function, the call serves to move the tick fallback
    // forward.
    if (!g_monotonic_usable) relative_time();
    timespec ts;
    realtime_now(ts);
    return ns_to_ms(timespec_to_ns(ts));
}

time_parts split_ms(int64_t ms) {
    return {ms / 1000, ms % 1000};
}
time_parts wall_time_parts() {
    return split_ms(wall_time_ms());
}
time_parts relative_time_parts() {
    return split_ms(relative_time());
}

void monotonic_now(timespec& out) {
    if (clock_gettime(CLOCK_MONOTONIC, &out) != 0) raise_error_in("clock_monotonic");
}

void realtime_now(timespec& out) {
    if (clock_gettime(CLOCK_REALTIME, &out) != 0) raise_error_in("clock_realtime");
}

int64_t monotonic_ns() {
    timespec ts;
    monotonic_now(ts);
    return timespec_to_ns(ts);
}

int64_t timespec_to_ns(const timespec& t) {
    return int64_t{t.tv_sec} * ns_per_s + t.tv_nsec;
}
int64_t ns_to_ms(int64_t ns) {
    return ns / ns_per_ms;
}

int64_t process_ticks() {
    // The filled structure is ignored. The return value counts from an arbitrary point, so only
    // differences between two calls mean anything.
    tms t;
    return static_cast<int64_t>(times(&t));
}

// Adding 1500 ms to 10 s and 800,000,000 ns gives 11 s and 1,300,000,000 ns, which the loop
// carries over to 12 s and 300,000,000 ns.
void timespec_add_ms(timespec& t, int64_t ms) {
    ms = clamp_timeout_ms(ms);
    t.tv_sec = saturating_add(t.tv_sec, ms / 1000);
    t.tv_nsec += static_cast<long>((ms % 1000) * ns_per_ms);
    while (t.tv_nsec > 999'999'999) {
        t.tv_nsec -= ns_per_s;
        t.tv_sec = saturating_add(t.tv_sec, 1);
    }
}

} // namespace tarq
