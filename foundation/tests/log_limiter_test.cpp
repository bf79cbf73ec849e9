/*
 * Checks a limiter that lets one line per key through in each interval and adds the number held
 * back to the next line it writes. Time comes from fake_clock, which returns a variable the tests
 * set by hand, so interval edges are exact and nothing sleeps. A log_capture created before the
 * limiter outlives it and so also receives the lines written by its destructor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log/log_limiter.h"
#include "foundation/testing/log_capture.h"

namespace {

constexpr tarq::log_ctx peer_log("peer");

int64_t fake_now = 0;
int64_t fake_clock() {
    return fake_now;
}

TEST(LogLimiter, OneLinePerKeyPerIntervalWithTheCountHeldBack) {
    struct step {
        int64_t at;
        const char* key;
        const char* text;
        const char* written; // null: held back
    };
    // The interval is 1000 and runs from the key's last written line: "a" is held at 999 and
    // passes at 1000, while "b", written at 20, is held at 1019 and passes at 1020. The lines at
    // 10 and 999 make up the 2 reported with "a 4".
    const step steps[] = {
        {0, "a", "a 1", "peer: a 1"},  {10, "a", "a 2", nullptr},
        {20, "b", "b 1", "peer: b 1"}, // each key has its own interval
        {999, "a", "a 3", nullptr},    {1000, "a", "a 4", "peer: a 4 (2 more held back)"},
        {1019, "b", "b 2", nullptr},   {1020, "b", "b 3", "peer: b 3 (1 more held back)"},
        {1500, "a", "a 5", nullptr},
    };
    tarq_test::log_capture log;
    std::vector<std::string> want;
    {
        tarq::log_limiter limiter(&fake_clock);
        for (const step& s : steps) {
            fake_now = s.at;
            TARQ_LOG_LIMITED(limiter, s.key, peer_log, "%1%", std::string(s.text));
            if (s.written) want.push_back(s.written);
            EXPECT_EQ(log.lines(), want) << s.at << " " << s.text;
        }
    }
    // What is still held back is counted when the owner goes.
    want.push_back("peer: a 4 (1 more held back)");
    // The closing line repeats the last text written for the key, not the one held back. "b" has
    // nothing pending and adds no line.
    EXPECT_EQ(log.lines(), want);
}

TEST(LogLimiter, NewKeysBeyondTheTableShareOneSlot) {
    constexpr int keys = 200;
    tarq_test::log_capture log;
    {
        tarq::log_limiter limiter(&fake_clock);
        fake_now = 0;
        for (int k = 0; k < keys; ++k)
            TARQ_LOG_LIMITED(limiter, std::to_string(k), peer_log, "line %1%", k);
        // The clock stands still, so each slot writes once. The key that takes the last slot is
        // number max_keys - 1; later keys count against it, and its text appears in the closing
        // line.
        EXPECT_EQ(log.lines().size(), tarq::log_limiter::max_keys);
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), tarq::log_limiter::max_keys + 1);
    EXPECT_EQ(lines.back(), "peer: line " + std::to_string(tarq::log_limiter::max_keys - 1) + " (" +
                                std::to_string(keys - tarq::log_limiter::max_keys) +
                                " more held back)");
}

} // namespace
