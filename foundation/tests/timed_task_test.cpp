#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/clock.h"
#include "foundation/base/semaphore.h"
#include "foundation/task/thread_pool.h"
#include "foundation/task/timed_task.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/exec_probe.h"

namespace {

using tarq_test::unit;
constexpr int64_t never = std::numeric_limits<int64_t>::max();

// Polls until the own scheduler thread has ended; a hang fails it.
bool scheduler_ends() {
    return tarq_test::eventually([] { return !tarq::scheduler_thread_running(); },
                                 tarq_test::hang_wait);
}

// The clock stands still unless the test moves it. It is swapped in and out
// only while no scheduler thread runs, which orders the slot writes against
// the scheduler's reads.
class TimerFakeClock : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scheduler_ends());
        saved_ = tarq::host::slots.relative_time;
        now_ = 1000;
        tarq::host::slots.relative_time = [] { return now_.load(); };
    }
    void TearDown() override {
        EXPECT_TRUE(scheduler_ends());
        tarq::host::slots.relative_time = saved_;
    }
    // Moves the clock and waits until the scheduler has dealt with every
    // tick up to it: a task due at once wakes it (it becomes the earliest),
    // and one due at t, filed last, runs after everything due before.
    static void advance_to(int64_t t) {
        now_ = t;
        tarq::semaphore ran(1, 0);
        tarq::schedule_task_on_noid(std::numeric_limits<int64_t>::min(), tarq::timer_once_at, {},
                                    {});
        tarq::schedule_task_on_noid(t, tarq::timer_once_at, {}, unit([&] { ran.post(); }));
        ASSERT_TRUE(tarq_test::wait_n(ran, 1));
    }

    static std::atomic<int64_t> now_;
    int64_t (*saved_)() = nullptr;
};
std::atomic<int64_t> TimerFakeClock::now_{0};

TEST_F(TimerFakeClock, SameTickRunsInIdOrderAfterEarlierTicks) {
    std::mutex m;
    std::vector<int> order;
    tarq::semaphore done(1, 0);
    auto record = [&](int v) {
        return unit([&, v] {
            std::lock_guard g(m);
            order.push_back(v);
            if (order.size() == 6) done.post();
        });
    };
    for (int i = 1; i <= 5; ++i)
        tarq::schedule_task_on_noid(1500, tarq::timer_once_at, {}, record(i));
    tarq::schedule_task_on_noid(1200, tarq::timer_once_at, {}, record(0));
    advance_to(1499);
    {
        std::lock_guard g(m);
        EXPECT_EQ(order, std::vector<int>{0});
    }
    advance_to(1500);
    ASSERT_TRUE(tarq_test::wait_n(done, 1));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

bool posts_reach(tarq_test::recording_executor& ex, std::size_t n) {
    tarq_test::eventually([&] { return ex.total_posts() >= n; }, tarq_test::hang_wait);
    return ex.total_posts() == n;
}

// A period counts from the end of the previous run. The due runs go to an
// executor that only records them; the test runs each one itself.
TEST_F(TimerFakeClock, PeriodicRunsAgainAPeriodAfterEachRunEnded) {
    tarq_test::recording_executor ex;
    constexpr int64_t period = 100, run_length = 30;
    std::vector<int64_t> starts;
    std::atomic<int> released{0};
    int64_t id = 0;
    tarq::schedule_task_on(&id, period, tarq::timer_every_now, ex.pair(),
                           unit(
                               [&] {
                                   starts.push_back(tarq::relative_time());
                                   now_ += run_length; // the run takes time
                               },
                               &released));
    ASSERT_TRUE(posts_reach(ex, 1)); // mode 2: at once
    ex.run_next();
    int64_t end = 1000 + run_length;
    for (std::size_t round = 1; round <= 3; ++round) {
        advance_to(end + period - 1);
        EXPECT_EQ(ex.total_posts(), round);
        advance_to(end + period);
        ASSERT_TRUE(posts_reach(ex, round + 1));
        ex.run_next();
        EXPECT_EQ(starts.back(), end + period);
        end += period + run_length;
    }
    tarq::cancel_task(id);
    EXPECT_EQ(released, 1);
}

TEST_F(TimerFakeClock, NegativeAndHugeTimesNeitherOverflowNorStall) {
    std::atomic<int> released{0};
    tarq::semaphore ran(4, 0);
    // A negative period counts as 0: due at once, and again right after.
    int64_t negative = 0;
    tarq::schedule_task_on(&negative, -5, tarq::timer_every, {},
                           unit([&] { ran.post(); }, &released));
    ASSERT_TRUE(tarq_test::wait_n(ran, 2));
    tarq::cancel_task(negative);
    tarq::schedule_task_on_noid(std::numeric_limits<int64_t>::min(), tarq::timer_once_at, {},
                                unit([&] { ran.post(); }));
    ASSERT_TRUE(tarq_test::wait_n(ran, 1));

    // Near the end of the clock a capped period saturates instead of wrapping.
    advance_to(never - 10);
    std::atomic<int> runs{0};
    int64_t every_huge = 0, late = 0;
    tarq::schedule_task_on(&every_huge, never, tarq::timer_every, {},
                           unit([&] { ++runs; }, &released));
    tarq::schedule_task_on(&late, never, tarq::timer_once_at, {}, unit([&] { ++runs; }, &released));
    advance_to(never - 1);
    EXPECT_EQ(runs, 0);
    tarq::cancel_task(every_huge);
    tarq::cancel_task(late);
    EXPECT_EQ(released, 3);
}

TEST(Timer, CancelReleasesWaitingTasksAndTheSchedulerEnds) {
    std::atomic<int> released{0};
    int64_t once = 0, other_mode = 0;
    tarq::schedule_task_on(&once, never, tarq::timer_once_at, {},
                           unit([] { ADD_FAILURE(); }, &released));
    tarq::schedule_task_on(&other_mode, 0, 3, {}, unit([] { ADD_FAILURE(); }, &released));
    EXPECT_GT(once, 0);
    EXPECT_EQ(other_mode, once + 1);
    EXPECT_TRUE(tarq::scheduler_thread_running());
    tarq::cancel_task(0);
    tarq::cancel_task(-1);
    tarq::cancel_task(once);
    EXPECT_EQ(released, 1);
    tarq::cancel_task(once); // no record any more
    EXPECT_TRUE(scheduler_ends());
    tarq::cancel_task(other_mode); // never filed, still released
    EXPECT_EQ(released, 2);

    tarq::schedule_task_on(&once, never, tarq::timer_once_at, {}, unit([] {}, &released));
    EXPECT_TRUE(tarq::scheduler_thread_running()); // a new one
    tarq::cancel_task(once);
    EXPECT_EQ(released, 3);
}

// The scheduler sleeps until its earliest task; one filed earlier while it
// sleeps must wake it, not wait for the later one.
TEST(Timer, AnEarlierTaskWakesTheSleepingScheduler) {
    int64_t late = 0;
    tarq::schedule_task_on(&late, tarq::relative_time() + 3600000, tarq::timer_once_at, {},
                           unit([] { ADD_FAILURE(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let it fall asleep
    tarq::semaphore ran(1, 0);
    tarq::schedule_task_on_noid(tarq::relative_time() + 1, tarq::timer_once_at, {},
                                unit([&] { ran.post(); }));
    EXPECT_TRUE(tarq_test::wait_n(ran, 1));
    tarq::cancel_task(late);
    EXPECT_TRUE(scheduler_ends());
}

// Cancelled while its run is under way on a pool: the run completes, then one
// release, and no further run.
TEST(Timer, CancelOfARunningPeriodicTaskReleasesItOnce) {
    tarq::thread_pool pool(2, 60000);
    tarq::semaphore started(1, 0), gate(1, 0), released_sem(1, 0);
    std::atomic<int> runs{0}, released{0};
    struct arg {
        std::function<void()> body;
        std::atomic<int>* released;
        tarq::semaphore* released_sem;
    };
    auto* a = new arg{[&] {
                          ++runs;
                          started.post();
                          gate.wait();
                      },
                      &released, &released_sem};
    int64_t id = 0;
    tarq::schedule_task_on(&id, 1, tarq::timer_every_now, pool.pair(),
                           {[](void* p) { static_cast<arg*>(p)->body(); },
                            [](void* p) {
                                auto* x = static_cast<arg*>(p);
                                ++*x->released;
                                x->released_sem->post();
                                delete x;
                            },
                            a});
    ASSERT_TRUE(tarq_test::wait_n(started, 1));
    tarq::cancel_task(id);
    EXPECT_EQ(released, 0);
    gate.post();
    ASSERT_TRUE(tarq_test::wait_n(released_sem, 1));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(released, 1);
}

TEST(Timer, PeriodicTaskCancellingItselfIsReleasedAfterThatRun) {
    tarq::semaphore released_sem(1, 0);
    std::atomic<int> runs{0}, released{0};
    int64_t id = 0;
    struct self_cancel {
        int64_t* id;
        std::atomic<int>* runs;
    } sc{&id, &runs};
    tarq::schedule_task_on(&id, 1, tarq::timer_every_now, {},
                           unit(
                               [&] {
                                   ++*sc.runs;
                                   tarq::cancel_task(*sc.id);
                                   EXPECT_EQ(released, 0); // not during the run
                                   released_sem.post();
                               },
                               &released));
    ASSERT_TRUE(tarq_test::wait_n(released_sem, 1));
    EXPECT_TRUE(scheduler_ends());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(released, 1);
}

TEST(Timer, TimerFutureCompletesOrFailsWhenCancelled) {
    tarq::fut<int> due;
    tarq::timer_future(due, tarq::relative_time() + 5, nullptr);
    EXPECT_EQ(due.wait(-1, true), 1);

    tarq::fut<int> cancelled;
    int64_t id = 0;
    tarq::timer_future(cancelled, never, &id);
    tarq::cancel_task(id);
    ASSERT_EQ(cancelled.status(), tarq::fut_failed);
    EXPECT_STREQ(cancelled.get_exception()->what(), ":");
}

// ---- host take-over ---------------------------------------------------------

struct host_calls {
    std::vector<tarq::exec_fn> units;
    std::vector<uint64_t> cancelled;
    std::vector<bool> on_pool;
    tarq::post_fn last_post = nullptr;
};
host_calls* g_host;

void host_schedule_v2(uint64_t* id, int64_t, uint32_t, uint8_t on_pool, tarq::run_fn run,
                      tarq::run_fn release, void* arg) {
    g_host->units.push_back({run, release, arg});
    g_host->on_pool.push_back(on_pool);
    if (id) *id = 900 + g_host->units.size();
}
uint64_t host_schedule_v1(int64_t, uint32_t, uint8_t on_pool, tarq::run_fn run,
                          tarq::run_fn release, void* arg) {
    g_host->units.push_back({run, release, arg});
    g_host->on_pool.push_back(on_pool);
    return 800 + g_host->units.size();
}
uint64_t host_schedule_on(int64_t, uint32_t, tarq::post_fn post, void*, tarq::run_fn run,
                          tarq::run_fn release, void* arg) {
    g_host->units.push_back({run, release, arg});
    g_host->last_post = post;
    return 700 + g_host->units.size();
}
int64_t host_cancel(uint64_t id) {
    g_host->cancelled.push_back(id);
    return 0;
}

// Swaps only the timer slots: other threads read the rest meanwhile.
class TimerHost : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = tarq::host::slots;
        g_host = &calls_;
    }
    void TearDown() override {
        for (const tarq::exec_fn& u : calls_.units)
            u.drop();
        auto& s = tarq::host::slots;
        s.schedule_task_v2 = saved_.schedule_task_v2;
        s.schedule_task = saved_.schedule_task;
        s.schedule_task_on = saved_.schedule_task_on;
        s.cancel_task = saved_.cancel_task;
    }
    host_calls calls_;
    tarq::host::slots_t saved_;
};

TEST_F(TimerHost, FirstPresentHostFunctionSchedules) {
    tarq::host::slots.schedule_task_v2 = host_schedule_v2;
    tarq::host::slots.schedule_task = host_schedule_v1;
    int64_t id = 0;
    tarq::schedule_task(&id, 10, tarq::timer_every, true, unit([] {}));
    EXPECT_EQ(id, 901);
    tarq::host::slots.schedule_task_v2 = nullptr;
    tarq::schedule_task(&id, 10, tarq::timer_every, false, unit([] {}));
    EXPECT_EQ(id, 802);
    EXPECT_EQ(calls_.on_pool, (std::vector<bool>{true, false}));

    tarq::host::slots.schedule_task_on = host_schedule_on;
    tarq::schedule_task_on(&id, 10, tarq::timer_every, tarq::inline_executor(), unit([] {}));
    EXPECT_EQ(id, 703);
    EXPECT_EQ(calls_.last_post, tarq::inline_executor().post);

    // The host's scheduler fires the timer future's unit.
    tarq::fut<int> f;
    tarq::timer_future(f, 0, &id);
    ASSERT_EQ(calls_.units.size(), 4u);
    calls_.units.back().execute();
    calls_.units.pop_back();
    EXPECT_EQ(f.get(), 1);
}

// Own ids are cancelled by the own scheduler even when the host has a cancel.
TEST_F(TimerHost, CancelGoesWhereTheIdCameFrom) {
    tarq::host::slots.cancel_task = host_cancel;
    std::atomic<int> released{0};
    int64_t own = 0;
    tarq::schedule_task_on(&own, never, tarq::timer_once_at, {}, unit([] {}, &released));
    tarq::cancel_task(own);
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(calls_.cancelled.empty());
    tarq::cancel_task(own + 1000);
    EXPECT_EQ(calls_.cancelled, (std::vector<uint64_t>{static_cast<uint64_t>(own + 1000)}));
    EXPECT_TRUE(scheduler_ends());
}

} // namespace
