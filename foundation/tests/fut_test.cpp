/*
 * Exercises the one-shot future tarq::fut: storing an outcome, posting continuations and waiting
 * with a time-out. Failures are compared as text through failure_text, and continuations go to a
 * recording executor, so posts and runs are counted separately. The waiting tests complete the
 * future from a second thread, which must be joined or have signalled before the future goes out
 * of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/task/fut.h"
#include "foundation/testing/exec_probe.h"

namespace {

using tarq_test::unit;

// Turns only tarq::exception into text; another type passes through and fails the test. The
// closing text makes a comparison fail when nothing was thrown.
std::string failure_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const tarq::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(Fut, ValueAndFailureAreFinalOnce) {
    tarq::fut<std::string> done;
    EXPECT_EQ(done.status(), tarq::fut_pending);
    EXPECT_EQ(failure_text([&] { done.get(); }), "fut not set");
    done.set_value("v");
    EXPECT_EQ(done.get(), "v");
    EXPECT_EQ(done.get_exception(), nullptr);
    done.set_value("w"); // ignored
    // The flag turns a late value from a silent no-op into an exception, while set_exception
    // reports the same case by returning false.
    EXPECT_EQ(failure_text([&] { done.set_value("w", true); }), "fut already set");
    EXPECT_FALSE(done.set_exception(tarq::exception("late")));
    EXPECT_EQ(done.get(), "v");

    tarq::fut<int> failed;
    EXPECT_TRUE(failed.set_exception(tarq::exception("boom")));
    EXPECT_EQ(failed.status(), tarq::fut_failed);
    EXPECT_STREQ(failed.get_exception()->what(), "boom");
    EXPECT_EQ(failure_text([&] { failed.get(); }), "boom");
    EXPECT_FALSE(failed.set_exception(tarq::exception("again")));
    EXPECT_EQ(failure_text([&] { failed.set_value(1, true); }), "fut already set");

    tarq::fut<int> moved = std::move(failed);
    EXPECT_THROW(failed.status(), int); // an empty handle is a null reference
}

TEST(Fut, OnReadyPostsAtOnceOrOnCompletion) {
    tarq_test::recording_executor ex;
    std::atomic<int> ran{0};
    tarq::fut<int> f;
    f.on_ready(ex.pair(), unit([&] { ++ran; }));
    f.on_ready(ex.pair(), unit([&] { ++ran; }));
    EXPECT_EQ(ex.total_posts(), 0u);
    f.set_exception(tarq::exception("x")); // failure and value both post
    EXPECT_EQ(ex.total_posts(), 2u);
    f.on_ready(ex.pair(), unit([&] { ++ran; })); // already final: at once
    EXPECT_EQ(ex.total_posts(), 3u);
    ex.run_all();
    EXPECT_EQ(ran, 3);
}

// capture_line has no state of its own and reaches the running test's vector through this pointer,
// which is valid only while that vector lives.
std::vector<std::string>* g_lines;
int32_t capture_line(const char* text, std::size_t n) {
    g_lines->emplace_back(text, n);
    return 0;
}

// A continuation that throws (here: its executor's post) is logged and the
// others are still called.
TEST(Fut, ThrowingContinuationDoesNotStopTheOthers) {
    for (const bool fail : {false, true}) {
        std::vector<std::string> lines;
        g_lines = &lines;
        const auto saved = tarq::get_log_filter();
        tarq::set_log_filter(capture_line);
        tarq_test::recording_executor good, bad;
        // More than the three posts this executor gets (i = 1, 3, 5), so each of them throws. The
        // good ones (0, 2, 4) are interleaved with them.
        bad.failing_posts = 1000;
        tarq::fut<int> f;
        for (int i = 0; i < 6; ++i)
            f.on_ready((i % 2 ? bad : good).pair(), unit([] {}));
        if (fail)
            f.set_exception(tarq::exception("x"));
        else
            f.set_value(1);
        // Put back before the assertions, because a failing ASSERT leaves the test and the filter
        // would then write to a dead vector.
        tarq::set_log_filter(saved);
        EXPECT_EQ(good.total_posts(), 3u);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "tarq::fut: continuation failed: host post failed");
        good.run_all();
    }
}

TEST(Fut, WaitReturnsTheOutcomeOrTimesOut) {
    tarq::fut<int> later;
    // The value may arrive before or after the wait begins; both orders must give 5.
    std::thread completer([&] { later.set_value(5); });
    EXPECT_EQ(later.wait(-1, true), 5);
    completer.join();

    tarq::fut<int> failing;
    std::thread failer([&] { failing.set_exception(tarq::exception("gone")); });
    EXPECT_EQ(failure_text([&] { failing.wait(-1, false); }), "gone");
    failer.join();

    // Without the flag the future stays pending and its waiter is gone.
    tarq::fut<int> kept;
    EXPECT_EQ(failure_text([&] { kept.wait(0, false); }), "/timeout");
    EXPECT_EQ(kept.status(), tarq::fut_pending);
    // The earlier time-out left no trace, so the value is accepted, and a wait of 0 then finds it
    // already there.
    kept.set_value(3);
    EXPECT_EQ(tarq::wait_for_fut(kept, 0, false), 3);

    // With it the future itself fails, for every other reader too.
    tarq::fut<int> timed_out;
    EXPECT_EQ(failure_text([&] { tarq::wait_for_fut(timed_out, 0, true); }), "/timeout");
    EXPECT_STREQ(timed_out.get_exception()->what(), "/timeout");
}

// A time-out racing a completion: whichever wins, the completion never
// touches a waiter that has gone (run under asan for the proof).
TEST(Fut, TimeoutRacingCompletionStress) {
    constexpr int rounds = 100000;
    // go hands the current future to the completer, and finished says that set_value has returned,
    // so a completed round can let its future die.
    tarq::semaphore go(1, 0), finished(1, 0);
    tarq::fut<int>* current = nullptr;
    std::atomic<bool> stop{false};
    std::thread completer([&] {
        for (;;) {
            go.wait();
            if (stop) return;
            current->set_value(1);
            finished.post();
        }
    });
    int values = 0, timeouts = 0;
    for (int i = 0; i < rounds; ++i) {
        tarq::fut<int> f;
        current = &f;
        // Rounds 0 to 3 already pair both flag values with both time-outs, 0 and 1.
        const bool fail_on_timeout = i % 2;
        go.post();
        try {
            values += f.wait(i % 3 == 0 ? 0 : 1, fail_on_timeout);
        } catch (const tarq::exception& e) {
            ASSERT_STREQ(e.what(), "/timeout");
            ++timeouts;
        }
        finished.wait();
        // Final either way: the completion, or the time-out the wait stored.
        ASSERT_NE(f.status(), tarq::fut_pending);
        // Without the flag a time-out stores nothing, so the completion must have been accepted.
        if (!fail_on_timeout) {
            ASSERT_EQ(f.status(), tarq::fut_done);
        }
    }
    // Set before the post, since the completer looks at it only after waking.
    stop = true;
    go.post();
    completer.join();
    EXPECT_EQ(values + timeouts, rounds);
}

} // namespace
