/*
 * Checks that relative time never runs backwards, that wall time agrees with the system clock,
 * that host functions put into tarq::host::slots take the place of the built-in clocks, and that
 * unit conversions truncate and clamp.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/clock.h"

namespace {

TEST(Clock, RelativeTimeIsMonotonicFromStartUp) {
    ASSERT_TRUE(tarq::monotonic_clock_usable());
    int64_t last = tarq::relative_time();
    EXPECT_GE(last, 0);
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = tarq::relative_time();
        EXPECT_GE(now, last);
        last = now;
    }
}

TEST(Clock, WallTimeTracksRealtime) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
    const int64_t wall = tarq::wall_time_ms();
    // std::time drops the fraction of a second, so the wall clock may already be up to 999 ms
    // ahead of it; the upper bound leaves room for that and for a slow run.
    EXPECT_GE(wall, before - 1000);
    EXPECT_LE(wall, before + 2000);
    const auto parts = tarq::wall_time_parts();
    EXPECT_GE(parts.milliseconds, 0);
    EXPECT_LT(parts.milliseconds, 1000);
    EXPECT_EQ(tarq::split_ms(12345).seconds, 12);
    EXPECT_EQ(tarq::split_ms(12345).milliseconds, 345);
}

int64_t fake_relative() {
    return 42;
}
int64_t fake_wall() {
    return 7;
}

TEST(Clock, HostFunctionsReplaceBuiltIns) {
    // The slots are global, so the saved copy must go back before other tests read a clock.
    auto saved = tarq::host::slots;
    tarq::host::slots.relative_time = fake_relative;
    tarq::host::slots.wall_time = fake_wall;
    tarq::host::slots.wall_time_v2 = fake_wall;
    EXPECT_EQ(tarq::relative_time(), 42);
    EXPECT_EQ(tarq::wall_time_ms(), 7);
    EXPECT_EQ(tarq::realtime_ms(), 7);
    tarq::host::slots = saved;
    EXPECT_NE(tarq::realtime_ms(), 7);
}

TEST(Clock, Conversions) {
    timespec t{3, 999'999'999};
    EXPECT_EQ(tarq::timespec_to_ns(t), 3'999'999'999);
    // Rounds down: 3999.999999 ms becomes 3999, not 4000.
    EXPECT_EQ(tarq::ns_to_ms(3'999'999'999), 3999);
    EXPECT_EQ(tarq::clamp_timeout_ms(-1), 0);
    EXPECT_EQ(tarq::clamp_timeout_ms(INT64_MAX), tarq::max_timeout_ms);
}

} // namespace
