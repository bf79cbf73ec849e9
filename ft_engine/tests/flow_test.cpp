#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/base/mutex.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "ft_engine/flow/flow_control.h"
#include "ft_engine/flow/rate_meter.h"

namespace {

using namespace ft_impl;

constexpr const char* improve_bps = "2019-12-13 PELMORA-5420 improve bps handling";

int64_t fake_now = 0;
int64_t fake_clock() {
    return fake_now;
}

TEST(FlowControl, WindowAndChunkFromRateAndLimit) {
    struct case_t {
        uint64_t rate;
        int64_t limit;
        int64_t window, threshold, chunk;
    };
    const std::vector<case_t> cases = {
        {0, 0, 16640, 8320, 332}, // below 10 bytes/ms counts as 10
        {9, 0, 16640, 8320, 332},
        {100, 5, 8320, 4160, 200}, // the limit caps the rate
        {100, 0, 166400, 83200, 3328},
        {100, 200, 166400, 83200, 3328}, // a limit above the rate changes nothing
        {492, 0, 818688, 409344, 16373},
        {493, 0, 820352, 410176, 16384}, // 819,250 and more: the largest chunk
        // A fast link: 64-bit arithmetic, clamped instead of wrapping.
        {2'000'000, 0, max_window, max_window / 2, 16384},
        {UINT64_MAX, 0, max_window, max_window / 2, 16384},
    };
    for (const auto& c : cases) {
        const window_sizes s = size_window(c.rate, c.limit);
        EXPECT_EQ(s.window, c.window) << c.rate << "/" << c.limit;
        EXPECT_EQ(s.ack_threshold, c.threshold) << c.rate;
        EXPECT_EQ(s.chunk_size, c.chunk) << c.rate;
    }
}

TEST(FlowControl, OnlyTheLastOutstandingAckResizes) {
    fake_now = 0;
    rate_meter wire(&fake_clock);
    tarq::rec_mutex lock;
    flow_control flow;
    flow.outstanding_acks = 3;
    wire.add(4000, true);
    fake_now = 100;
    wire.tick(); // 40 bytes per ms
    EXPECT_FALSE(on_ack(flow, wire, lock));
    EXPECT_FALSE(on_ack(flow, wire, lock));
    EXPECT_EQ(flow.window, 16384);
    EXPECT_TRUE(on_ack(flow, wire, lock));
    EXPECT_EQ(flow.window, 40 * 1664);
    EXPECT_EQ(flow.ack_threshold, 20 * 1664);
    EXPECT_EQ(flow.chunk_size, 40 * 1664 / 50);
}

TEST(RateMeter, IntervalsOnAFakeClock) {
    struct step {
        int64_t at;
        char what; // m: marked add, u: unmarked add, w: wait, t: tick
        int64_t value;
        uint64_t rate_after; // checked after ticks
    };
    // Two bursts; the wait of 50 ms in the second is not counted as transfer time.
    const std::vector<step> steps = {
        {0, 'm', 1000, 0},         {50, 'u', 1000, 0}, {100, 't', 0, 20},
        {100, 'm', 3000, 0},       {150, 'w', 50, 0},  {200, 't', 0, 5000 / 150},
        {300, 't', 0, 5000 / 150}, // nothing open: the rate stays
    };
    fake_now = 0;
    rate_meter m(&fake_clock);
    for (const auto& s : steps) {
        fake_now = s.at;
        switch (s.what) {
        case 'm':
            m.add(static_cast<uint64_t>(s.value), true);
            break;
        case 'u':
            m.add(static_cast<uint64_t>(s.value), false);
            break;
        case 'w':
            m.record_wait(s.value);
            break;
        default:
            m.tick();
            EXPECT_EQ(m.rate(), s.rate_after) << "at " << s.at;
        }
    }
    EXPECT_EQ(m.current_rate(), 5000u / 300u);
}

TEST(RateMeter, OldSamplesAndIntervalsGoButTwoStay) {
    fake_now = 0;
    rate_meter m(&fake_clock);
    for (int i = 0; i < 5; ++i) {
        fake_now = i * 1000;
        m.add(10, true);
        m.tick();
    }
    fake_now = 4000 + 30001;
    m.add_sample(10);
    EXPECT_EQ(m.sample_count(), 2u); // the four oldest were all 30,001 ms or more old
    fake_now = 100000;
    m.tick();
    EXPECT_EQ(m.interval_count(), 2u);
    m.prune_ahead();
    EXPECT_EQ(m.sample_count(), 2u);
}

// Headers in flight each open an interval and each acknowledgement closes
// only the oldest, so the intervals overlap: the rate is the bytes over the
// time they covered, not over the sum of their lengths.
TEST(RateMeter, OverlappingIntervalsCountElapsedTime) {
    struct case_t {
        int64_t gap_ms; // between requests, and between answers
        int64_t rtt_ms; // rtt / gap requests in flight
    };
    const std::vector<case_t> cases = {{10, 10}, {1, 50}, {1, 200}, {5, 100}};
    constexpr int64_t requests = 400;
    constexpr uint64_t bytes = 1000;
    for (const auto& c : cases) {
        fake_now = 0;
        rate_meter m(&fake_clock);
        // Requests go out every gap_ms; each is answered rtt_ms later.
        int64_t sent = 0, answered = 0;
        while (answered < requests) {
            const int64_t next_send = sent < requests ? sent * c.gap_ms : INT64_MAX;
            const int64_t next_answer = answered * c.gap_ms + c.rtt_ms;
            if (next_send <= next_answer && sent < requests) {
                fake_now = next_send;
                m.add(bytes, true);
                ++sent;
            } else {
                fake_now = next_answer;
                m.tick();
                ++answered;
            }
        }
        const int64_t elapsed = fake_now; // from the first request to the last answer
        const uint64_t expected = bytes * requests / static_cast<uint64_t>(elapsed);
        EXPECT_EQ(m.rate(), expected) << "gap " << c.gap_ms << ", rtt " << c.rtt_ms;
    }
}

// Packets at any rate: the meter keeps time buckets, not one entry per packet.
TEST(RateMeter, AFloodOfPacketsKeepsConstantMemory) {
    fake_now = 0;
    rate_meter m(&fake_clock);
    std::size_t most = 0;
    for (fake_now = 0; fake_now < 40000; ++fake_now) {
        for (int i = 0; i < 50; ++i)
            m.add_sample(0);
        m.add(16, false);
        most = std::max(most, m.sample_count());
    }
    EXPECT_LE(most, 2000u);
    EXPECT_EQ(m.current_rate(), 16u); // over the last half minute
}

TEST(RateMeter, LimitDelayAndPaceDelay) {
    struct case_t {
        uint64_t bytes; // one sample, 1,000 ms old
        int64_t limit_bps;
        int64_t limit_delay; // with budget limit × 97 / 100
        int64_t pace_delay;
    };
    const std::vector<case_t> cases = {
        {1'024'000, 0, 0, 0},
        {1'024'000, 1031, 0, 0},     // budget 1,000: exactly at the budget
        {1'024'000, 1030, 1, 1},     // budget 999
        {1'866'000, 1031, 842, 900}, // 842 × 107 = 90,094 still scales, to 900
        {1'865'000, 1031, 841, 899},
        {1'867'000, 1031, 843, 900}, // from here the cap
        {102'400'000, 1031, 101'376, 900},
    };
    for (const auto& c : cases) {
        fake_now = 0;
        rate_meter m(&fake_clock);
        m.add_sample(c.bytes);
        fake_now = 1000;
        EXPECT_EQ(m.limit_delay(c.limit_bps * 97 / 100), c.limit_delay) << c.bytes;
        EXPECT_EQ(pace_delay(m, c.limit_bps), c.pace_delay) << c.bytes;
    }
}

TEST(RateMeter, LimitDelayWeighsThreeWindows) {
    // 6,000 ms old: only the 7,000 ms window sees it; 1,500 ms old: all three.
    fake_now = 0;
    rate_meter m(&fake_clock);
    m.add_sample(1'024'000);
    fake_now = 4500;
    m.add_sample(2'048'000);
    fake_now = 6000;
    // 7 s: 3,072,000 B over 6,000 ms = 512,000 B/s, budget 100: (512,000 - 102,400) / 100.
    // 5 s and 2 s: 2,048,000 B over 1,500 ms = 1,365,333 B/s: 12,629.
    EXPECT_EQ(m.limit_delay(100), (4096 + 2 * 12629 + 12629) / 4);
}

TEST(Pacing, BlockingWithoutTheFlag) {
    flag::testing::scoped_flag off(improve_bps, false);
    fake_now = 0;
    rate_meter wire(&fake_clock);
    tarq::rec_mutex lock;
    flow_control flow;
    std::vector<int64_t> slept;
    pace_hooks hooks{[&](int64_t ms) { slept.push_back(ms); }, {}, &fake_clock};
    EXPECT_FALSE(pace(flow, wire, lock, hooks)); // no limit: no step at all
    EXPECT_TRUE(slept.empty());
    flow.limit_bps = 1031;
    wire.add(1'866'000, true);
    fake_now = 1000;
    EXPECT_FALSE(pace(flow, wire, lock, hooks));
    flow.limit_bps = 1'000'000;
    EXPECT_FALSE(pace(flow, wire, lock, hooks)); // under the limit: sleeps 0
    EXPECT_EQ(slept, (std::vector<int64_t>{900, 0}));
    fake_now = 2000;
    wire.tick(); // 1,866,000 bytes over 2,000 ms less the 900 ms waited
    EXPECT_EQ(wire.rate(), 1'866'000u / 1100u);
}

TEST(Pacing, TimedWithTheFlag) {
    flag::testing::scoped_flag on(improve_bps, true);
    fake_now = 0;
    rate_meter wire(&fake_clock);
    tarq::rec_mutex lock;
    flow_control flow;
    flow.limit_bps = 1031;
    std::vector<std::pair<int64_t, int64_t>> scheduled;
    pace_hooks hooks{
        {}, [&](int64_t d, int64_t start) { scheduled.emplace_back(d, start); }, &fake_clock};
    wire.add(1000, true);
    fake_now = 1000;
    EXPECT_FALSE(pace(flow, wire, lock, hooks)); // a delay of 0 goes on at once
    wire.add(1'865'000, false);
    EXPECT_TRUE(pace(flow, wire, lock, hooks));
    EXPECT_TRUE(flow.pacing_wait);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0], std::make_pair(int64_t{900}, int64_t{1000}));
    fake_now = 1950;
    end_pacing_wait(flow, wire, lock, scheduled[0].second, &fake_clock);
    EXPECT_FALSE(flow.pacing_wait);
    fake_now = 2000;
    wire.tick();
    EXPECT_EQ(wire.rate(), 1'866'000u / (2000u - 950u));
}

} // namespace
