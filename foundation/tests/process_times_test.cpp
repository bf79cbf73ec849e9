/*
 * Checks the arithmetic on pairs of CPU time records and the sliding window of samples built on
 * it. The record test passes fixed values straight to diff. The window tests put a fake clock into
 * the host slot and move g_now by hand, so sample ages are exact and nothing sleeps; they then
 * feed samples in with chosen times and read the usage back as ratios.
 */
#include <gtest/gtest.h>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/exception.h"
#include "foundation/process/process_times.h"

namespace {

int64_t g_now = 0;
int64_t fake_clock() {
    return g_now;
}

std::unique_ptr<tarq::process_time_record> rec(int64_t sys, int64_t user, int64_t elapsed) {
    auto r = std::make_unique<tarq::process_time_record>();
    r->system = sys;
    r->user = user;
    r->elapsed = elapsed;
    return r;
}

class ProcessTimes : public ::testing::Test {
  protected:
    // The slot is shared by the whole process, so the old function is put back in TearDown;
    // otherwise later tests would run on a clock that stands still.
    void SetUp() override {
        saved_ = tarq::host::slots.relative_time;
        tarq::host::slots.relative_time = fake_clock;
        g_now = 1000;
    }
    void TearDown() override { tarq::host::slots.relative_time = saved_; }
    int64_t (*saved_)() = nullptr;
};

TEST(ProcessTimeRecord, DiffArithmetic) {
    struct {
        tarq::process_time_record a, b;
        bool cpu_count;
        int cpus;
        int64_t sys, user, elapsed;
    } rows[] = {
        {{0, 0, 100, false}, {50, 150, 500, false}, false, 4, 50, 150, 400},
        {{0, 0, 100, false}, {50, 150, 500, false}, true, 4, 50, 150, 1600},
        {{0, 0, 100, false}, {300, 300, 500, false}, false, 4, 300, 300, 600}, // ratio never above
                                                                               // 1
        {{0, 0, 500, false}, {50, 150, 500, false}, false, 4, 0, 0, 0},        // no elapsed ticks
        {{0, 0, 100, true}, {50, 150, 500, false}, false, 4, 0, 0, 0},         // kinds differ
    };
    // The outputs start at -1, so an expected 0 proves that diff wrote it. With cpu_count set, 400
    // elapsed ticks on 4 CPUs become 1600. In the third row 300 + 300 exceeds the 400 elapsed, so
    // elapsed is raised to 600.
    for (const auto& r : rows) {
        int64_t s = -1, u = -1, e = -1;
        tarq::process_time_record::diff(r.a, r.b, s, u, e, r.cpu_count, r.cpus);
        EXPECT_EQ(s, r.sys);
        EXPECT_EQ(u, r.user);
        EXPECT_EQ(e, r.elapsed);
    }
}

TEST_F(ProcessTimes, SamplesAreAtLeast20MsApart) {
    auto p = tarq::process_times::create(1000, false);
    EXPECT_EQ(p->sample_count(), 1u);
    g_now += 10;
    p->sample();
    EXPECT_EQ(p->sample_count(), 1u);
    g_now += 15; // 25 ms after the first
    p->sample();
    EXPECT_EQ(p->sample_count(), 2u);
}

TEST_F(ProcessTimes, UsageOverTheWindow) {
    auto p = tarq::process_times::create(1000, false);
    p->add_sample(1000, rec(0, 0, 100)); // replaces the first sample
    g_now = 1600;
    p->add_sample(1600, rec(10, 10, 160));
    double sys = -1, user = -1;
    p->usage(sys, user, false); // only 600 ms of samples: nothing written
    EXPECT_EQ(sys, -1);
    EXPECT_EQ(user, -1);

    g_now = 2000;
    p->add_sample(2000, rec(50, 150, 500));
    p->usage(sys, user, false);
    // The base is the sample at 1000, so the ratios are 50 / 400 and 150 / 400.
    EXPECT_DOUBLE_EQ(sys, 0.125);
    EXPECT_DOUBLE_EQ(user, 0.375);
    EXPECT_EQ(p->sample_count(), 3u); // the sample exactly one window old is kept

    g_now = 2700;
    p->add_sample(2700, rec(60, 160, 570));
    p->usage(sys, user, false);
    // Window start is 1600 (1100 ms back); 1000 is older than the newest
    // sample beyond the window and goes.
    EXPECT_EQ(p->sample_count(), 3u);
    // Measured against the sample at 1600: 60 - 10 = 50 system ticks over 570 - 160 = 410 elapsed.
    EXPECT_DOUBLE_EQ(sys, 50.0 / 410.0);
}

TEST_F(ProcessTimes, PerThreadSamplingThrows) {
    EXPECT_THROW(tarq::process_times::create(1000, true), tarq::exception);
}

} // namespace
