/*
 * Exercises the semaphore's immediate, timed and unbounded waits, first on one thread and then
 * with producers and consumers in parallel. The last test checks the deadline arithmetic on its
 * own, including the extreme timeouts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/base/clock.h"
#include "foundation/base/semaphore.h"

namespace {

TEST(Semaphore, ZeroAndNegativeTimeoutsDoNotWait) {
    tarq::semaphore s(1, 1);
    EXPECT_TRUE(s.wait_for(0));
    EXPECT_FALSE(s.wait_for(0));
    EXPECT_FALSE(s.wait_for(-5));
    // Every negative timeout acts like 0, down to the smallest value; as the last check shows,
    // such a call still takes a unit that is available.
    EXPECT_FALSE(s.wait_for(INT64_MIN));
    s.post();
    EXPECT_TRUE(s.wait_for(-1));
}

TEST(Semaphore, CountExceedsMaximum) {
    // The first argument does not cap the count: three posts on a semaphore made with 1 allow
    // three takes.
    tarq::semaphore s(1, 0);
    s.post();
    s.post();
    s.post();
    EXPECT_TRUE(s.wait_for(0));
    EXPECT_TRUE(s.wait_for(0));
    s.wait();
    EXPECT_FALSE(s.wait_for(0));
}

TEST(Semaphore, TimedWaitTimesOut) {
    tarq::semaphore s(1, 0);
    const int64_t start = tarq::relative_time();
    EXPECT_FALSE(s.wait_for(30));
    // One millisecond of slack, because readings in whole milliseconds can make a 30 ms wait look
    // like 29.
    EXPECT_GE(tarq::relative_time() - start, 29);
}

TEST(Semaphore, HugeTimeoutWaitsForPost) {
    tarq::semaphore s(1, 0);
    std::thread t([&] { s.post(); });
    // Added to the current time unclamped, this timeout would overflow and could give a deadline
    // in the past. The variant in seconds could also overflow when converted to milliseconds.
    EXPECT_TRUE(s.wait_for(INT64_MAX));
    t.join();
    std::thread t2([&] { s.post(); });
    EXPECT_TRUE(s.wait_for_seconds(INT64_MAX));
    t2.join();
}

TEST(Semaphore, ProducersAndConsumersBalance) {
    tarq::semaphore s(0, 0);
    constexpr int producers = 4, per_producer = 5000;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c)
        threads.emplace_back([&] {
            // Half the takes block without limit and half retry a timed wait, so a unit lost by
            // either path shows up. The four consumers take 4 * 5000 units, exactly what the
            // producers post; with fewer posts the joins would never return.
            for (int i = 0; i < per_producer; ++i) {
                if (i % 2)
                    s.wait();
                else
                    while (!s.wait_for(50)) {
                    }
                ++taken;
            }
        });
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < per_producer; ++i)
                s.post();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken, producers * per_producer);
    EXPECT_FALSE(s.wait_for(0));
}

TEST(TimespecAddMs, ClampsAndCarries) {
    struct {
        timespec start;
        int64_t ms;
        timespec want;
    } rows[] = {
        {{10, 0}, 1500, {11, 500'000'000}},
        {{10, 900'000'000}, 250, {11, 150'000'000}},
        {{10, 999'999'999}, 1, {11, 999'999}},
        {{10, 500}, -1, {10, 500}},
        {{10, 500}, INT64_MIN, {10, 500}},
        {{10, 0}, INT64_MAX, {10 + tarq::max_timeout_ms / 1000, 0}},
    };
    // In the second row 900,000,000 + 250,000,000 ns passes one second, so 1 is carried and
    // 150,000,000 stays. Negative values leave the start unchanged, and INT64_MAX is cut to
    // max_timeout_ms.
    for (const auto& r : rows) {
        timespec t = r.start;
        tarq::timespec_add_ms(t, r.ms);
        EXPECT_EQ(t.tv_sec, r.want.tv_sec) << r.ms;
        EXPECT_EQ(t.tv_nsec, r.want.tv_nsec) << r.ms;
        EXPECT_GE(t.tv_nsec, 0);
        EXPECT_LT(t.tv_nsec, 1'000'000'000);
    }
}

} // namespace
