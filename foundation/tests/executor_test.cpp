/*
 * Exercises the executors, which all accept units through a pair of post function and context. A
 * unit is run and then released, and the tests count both to show that none is lost, repeated or
 * leaked. A recording executor stands in as target where the moment of running must be controlled,
 * while semaphores hold or await units on real threads. Waits have a generous limit, so they fail
 * on a hang and not on a slow machine.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/task/executor.h"
#include "foundation/task/fut.h"
#include "foundation/task/manual_executor.h"
#include "foundation/task/queue_executor.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/serial_executor.h"
#include "foundation/task/task.h"
#include "foundation/task/thread_pool.h"
#include "foundation/testing/address_space.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/exec_probe.h"

namespace {

using tarq_test::unit;

TEST(Executor, UnitRunsThenReleasesEvenWhenRunThrows) {
    std::atomic<int> released{0};
    std::vector<std::string> order;
    // The exception must stay inside execute, and the release still has to happen, which makes the
    // first of the two counted below.
    unit([&] { throw std::runtime_error("x"); }, &released).execute();
    tarq::exec_fn u = unit([&] { order.push_back("run"); }, &released);
    tarq::post(tarq::inline_executor(), u); // runs before post returns
    EXPECT_EQ(order, std::vector<std::string>{"run"});
    EXPECT_EQ(released, 2);

    try {
        // A default pair names no executor, so post throws to its caller instead of dropping the
        // unit silently.
        tarq::post(tarq::executor_pair{}, u);
        FAIL();
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'post'");
    }
}

// ---- serial executor ---------------------------------------------------------

TEST(SerialExecutor, OneDrainRunsUnitsInOrderIncludingOwnPosts) {
    // This target only stores what it is given until run_all, so the number of drains can be
    // checked before anything runs.
    tarq_test::recording_executor target;
    tarq::serial_executor serial(target.pair());
    std::vector<int> order;
    serial.post(unit([&] {
        order.push_back(1);
        serial.post(unit([&] { order.push_back(4); })); // runs after this batch, same drain
    }));
    serial.post(unit([&] { order.push_back(2); }));
    serial.post(unit([&] { order.push_back(3); }));
    // The first post schedules a drain on the target and the next two just join the queue, so
    // three units cost one target post.
    EXPECT_EQ(target.total_posts(), 1u);
    target.run_all();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(target.total_posts(), 1u);

    serial.post(unit([&] { order.push_back(5); })); // the drain ended: a new one
    EXPECT_EQ(target.total_posts(), 2u);
    target.run_all();
    EXPECT_EQ(order.back(), 5);
}

TEST(SerialExecutor, UnitsPostedAfterTheHandleLetGoAreDropped) {
    tarq_test::recording_executor target;
    auto serial = std::make_unique<tarq::serial_executor>(target.pair());
    const tarq::executor_pair pair = serial->pair();
    std::atomic<int> ran{0}, released{0};
    // These two are queued behind a drain that the target has not run yet, so they are still
    // pending when the handle lets go.
    tarq::post(pair, unit([&] { ++ran; }, &released));
    tarq::post(pair, unit([&] { ++ran; }, &released));
    serial->release_ref();
    // The drain in flight keeps the state and runs what was queued before.
    tarq::post(pair, unit([&] { ++ran; }, &released));
    EXPECT_EQ(ran, 0);
    // The late unit is released at once without running. The two earlier ones follow when the
    // drain runs, giving 2 runs and 3 releases.
    EXPECT_EQ(released, 1);
    target.run_all();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(released, 3);
}

// The target refuses the drain (a failing host post) or takes it and gives it
// up unrun: either way the next post must drain again.
TEST(SerialExecutor, RecoversWhenTheTargetLosesTheDrain) {
    for (const bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "post throws" : "drain dropped");
        tarq_test::recording_executor target;
        tarq::serial_executor serial(target.pair());
        std::vector<int> order;
        // Makes the target's next post throw.
        if (refuse) target.failing_posts = 1;
        tarq::post(serial.pair(),
                   unit([&] { order.push_back(1); })); // failure swallowed by the entry
        if (!refuse) {
            EXPECT_TRUE(target.drop_next());
        }
        // A refused post is not counted, while a dropped drain was accepted first and is.
        EXPECT_EQ(target.total_posts(), refuse ? 0u : 1u);
        // If the executor still believed a drain was on its way, this post would only queue and
        // nothing would run. Unit 1 stayed in the queue through the failure, so it runs before
        // unit 2.
        serial.post(unit([&] { order.push_back(2); }));
        target.run_all();
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
}

// The host slot is a plain function pointer that can't carry captured state, so the pair is handed
// over through this global.
tarq::executor_pair g_fake_host_pair;
void fake_host_pool(tarq::post_fn* post, void** context) {
    *post = g_fake_host_pair.post;
    *context = g_fake_host_pair.context;
}

TEST(SerialExecutor, OverAHostPoolWhosePostThrows) {
    tarq_test::recording_executor host;
    g_fake_host_pair = host.pair();
    // The slot is shared by the whole process, so it is swapped only around the one lookup and
    // restored before any check can leave the test.
    const auto saved = tarq::host::slots.scheduler_pool;
    tarq::host::slots.scheduler_pool = fake_host_pool;
    const tarq::executor_pair background = tarq::scheduler_pool();
    tarq::host::slots.scheduler_pool = saved;
    EXPECT_EQ(background.context, &host);

    tarq::serial_executor serial(background);
    std::atomic<int> ran{0};
    host.failing_posts = 1;
    // The member post passes the target's exception on, unlike the entry used through a pair. The
    // unit is kept all the same, so the next successful post runs both and ran reaches 2.
    EXPECT_THROW(serial.post(unit([&] { ++ran; })), std::runtime_error);
    serial.post(unit([&] { ++ran; }));
    host.run_all();
    EXPECT_EQ(ran, 2);
}

// Several producers over a multi-thread pool: per producer in posting order,
// never two units at once, nothing lost.
TEST(SerialExecutor, SeveralProducersKeepOrderAndExclusion) {
    constexpr int producers = 8, per_producer = 5000;
    tarq::thread_pool pool(8, 1000);
    tarq::serial_executor serial(pool.pair());
    // The vectors need no lock because the serial executor never runs two units at once; a data
    // race here would mean that this rule is broken.
    std::vector<std::vector<int>> seen(producers); // touched only by serial units
    std::atomic<int> inside{0}, overlaps{0};
    tarq::semaphore done(1, 0);
    std::atomic<int> remaining{producers * per_producer};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i)
                tarq::post(serial.pair(), unit([&, p, i] {
                               // fetch_add returns the value before the addition, so anything but
                               // 0 means another unit is still between its add and its subtract.
                               if (inside.fetch_add(1) != 0) ++overlaps;
                               seen[p].push_back(i);
                               inside.fetch_sub(1);
                               // Only the last of the 40000 units brings the count to 0, so done
                               // is posted exactly once.
                               if (--remaining == 0) done.post();
                           }));
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(tarq_test::wait_n(done, 1));
    EXPECT_EQ(overlaps, 0);
    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(per_producer));
        // The value at place i must be i, which catches reordered, lost and repeated units of a
        // producer alike.
        for (int i = 0; i < per_producer; ++i)
            ASSERT_EQ(seen[p][i], i);
    }
}

// ---- thread pool ---------------------------------------------------------------

TEST(ThreadPool, AtTheMaximumUnitsQueueForTheBusyWorker) {
    // One worker at most, and an idle time of 60000 ms so that it doesn't end between the two
    // units.
    tarq::thread_pool pool(1, 60000);
    tarq::semaphore gate(1, 0), done(2, 0);
    pthread_t first{}, second{};
    pool.post(unit([&] {
        first = pthread_self();
        gate.wait();
        done.post();
    }));
    pool.post(unit([&] {
        second = pthread_self();
        done.post();
    }));
    // The first unit can't finish before the gate opens, so the second is waiting here and has not
    // caused another worker.
    EXPECT_EQ(pool.thread_count(), 1);
    gate.post();
    ASSERT_TRUE(tarq_test::wait_n(done, 2));
    EXPECT_TRUE(pthread_equal(first, second));
    EXPECT_EQ(pool.thread_count(), 1);
}

TEST(ThreadPool, ThrowingUnitIsReleasedAndTheNextRuns) {
    tarq::thread_pool pool(1, 60000);
    tarq::semaphore done(1, 0);
    std::atomic<int> released{0};
    // Throws an int, so the worker has to contain more than std::exception.
    pool.post(unit([] { throw 1; }, &released));
    pool.post(unit([&] { done.post(); }, &released));
    ASSERT_TRUE(tarq_test::wait_n(done, 1));
    // Release follows the run, so done can be signalled slightly before the second release is
    // counted; hence the polling.
    ASSERT_TRUE(tarq_test::eventually([&] { return released == 2; }, tarq_test::hang_wait));
    EXPECT_EQ(pool.thread_count(), 1);
}

// Polls until the pool has no worker; a hang, not a speed check, fails it.
bool ends_idle(tarq::thread_pool& pool) {
    return tarq_test::eventually([&] { return pool.thread_count() == 0; }, tarq_test::hang_wait);
}

TEST(ThreadPool, IdleWorkersEndAndThePoolStartsAnew) {
    // Zero and negative idle times are accepted too and must let the worker end, just as a short
    // positive one does.
    for (const int64_t idle_ms : {int64_t{0}, int64_t{-5}, int64_t{20}}) {
        SCOPED_TRACE(idle_ms);
        tarq::thread_pool pool(4, idle_ms);
        tarq::semaphore done(1, 0);
        // The second round posts to a pool whose workers have all ended, so a new worker has to be
        // started for it.
        for (int round = 0; round < 2; ++round) {
            pool.post(unit([&] { done.post(); }));
            ASSERT_TRUE(tarq_test::wait_n(done, 1));
            EXPECT_TRUE(ends_idle(pool));
        }
    }
}

TEST(ThreadPool, BusyPoolOutlivesItsHandle) {
    auto pool = std::make_unique<tarq::thread_pool>(2, 0);
    const tarq::executor_pair pair = pool->pair();
    tarq::semaphore gate(1, 0), done(1, 0);
    std::atomic<int> released{0};
    tarq::post(pair, unit([&] {
                   gate.wait();
                   done.post();
               }));
    // The first unit is held by the gate, so the pool still has work when its handle lets go. That
    // unit must finish, while a later post is released immediately and never runs.
    pool->release_ref();
    tarq::post(pair, unit([] { ADD_FAILURE() << "ran after release"; }, &released));
    EXPECT_EQ(released, 1);
    gate.post();
    ASSERT_TRUE(tarq_test::wait_n(done, 1));
}

// With no address space for another stack: a unit that finds a busy worker
// waits for it; one that finds none is released and its task's future fails.
[[noreturn]] void post_without_address_space() {
    tarq::set_log_filter(tarq_test::log_to_stderr);
    tarq::thread_pool busy(2, 60000), empty(2, 60000);
    tarq::semaphore gate(1, 0), done(2, 0);
    busy.post(unit([&] {
        gate.wait();
        done.post();
    }));
    // The busy pool already has its worker. The limit leaves 512 KiB beyond what is mapped now,
    // too little for another default thread stack. It applies to the whole process, which is why
    // this function runs in a death test child and ends in exit.
    rlimit lim{tarq_test::mapped_bytes() + 512 * 1024, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &lim);
    // The pool may have two workers and its only one is blocked, so it tries to start another.
    // When that fails the unit stays queued, and the existing worker takes it once the gate opens.
    busy.post(unit([&] { done.post(); }));
    gate.post();
    const bool queued_ran = tarq_test::wait_n(done, 2);
    // No worker exists here that could pick the unit up later. It is released, and the future has
    // to turn to failed instead of staying pending forever.
    tarq::fut<int> f = tarq::start_task(empty.pair(), [] { return 7; });
    const bool failed = f.status() == tarq::fut_failed && empty.thread_count() == 0;
    std::exit(queued_ran && failed ? 0 : 1);
}

class PoolFresh : public ::testing::Test {
  protected:
    // In this style the child runs the test binary afresh, so threads and mappings from earlier
    // tests don't disturb the address space limit.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PoolFresh, FailedWorkerStartKeepsOrReleasesTheUnit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes need address space that the limit takes away";
#endif
    // The exit code covers the behaviour, and the pattern needs both log lines in this order with
    // any output in between.
    EXPECT_EXIT(post_without_address_space(), ::testing::ExitedWithCode(0),
                "thread_pool: worker start failed, unit queued for 1 workers\n"
                "(.|\n)*thread_pool: worker start failed, unit released\n");
}

// ---- manual, queue and background executors --------------------------------------

TEST(ManualExecutor, RunsBatchesUntilStopped) {
    // Both live outside the block because units left in the executor are released when it is
    // destroyed, and that release is counted too.
    std::atomic<int> released{0};
    std::vector<int> order;
    {
        tarq::manual_executor ex;
        tarq::post(ex.pair(), unit([&] { order.push_back(1); }, &released));
        tarq::post(ex.pair(), unit([&] { order.push_back(2); }, &released));
        bool empty = true;
        EXPECT_TRUE(ex.run(&empty)); // one wake for both
        EXPECT_FALSE(empty);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));

        std::thread producer([&] {
            for (int i = 3; i <= 100; ++i)
                ex.post(unit([&, i] { order.push_back(i); }, &released));
            ex.post(unit([&] { ex.stop(); }, &released));
        });
        // Units run on this thread only, so order needs no lock although another thread posts. run
        // keeps returning true until the producer's last unit has called stop.
        while (ex.run()) {
        }
        producer.join();
        EXPECT_EQ(order.size(), 100u);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(order[i], i + 1);

        ex.post(unit([&] { order.push_back(-1); }, &released));
        EXPECT_FALSE(ex.run()); // stopped: queued units never run
    }
    EXPECT_EQ(order.size(), 100u);
    // 100 numbered units, the one that calls stop and the one posted after it make 102.
    EXPECT_EQ(released, 102); // the last one when the executor went
}

TEST(QueueExecutor, PostsOnlyQueue) {
    const tarq::executor_pair back = tarq::queue_executor(1), front = tarq::queue_executor(0);
    // 1 and 7 give the same context, so both numbers select the same queue, while 0 selects the
    // front entry.
    EXPECT_EQ(back.context, tarq::queue_executor(7).context);
    // The front context is no queue itself: the first pointer stored in it is the back context, so
    // both lead to one queue.
    EXPECT_EQ(*static_cast<void**>(front.context), back.context);
    std::atomic<int> released{0};
    tarq::post(back, unit([] { ADD_FAILURE(); }, &released));
    tarq::post(front, unit([] { ADD_FAILURE(); }, &released));
    // Nothing drains the queue here, so the units have neither run nor been released.
    EXPECT_EQ(released, 0);
}

TEST(SchedulerPool, DefaultPoolIsCreatedOnceAndRuns) {
    const tarq::executor_pair a = tarq::scheduler_pool(), b = tarq::scheduler_pool();
    EXPECT_EQ(a.post, b.post);
    EXPECT_EQ(a.context, b.context);
    // Comparing with thread_pool's own entry shows that the default is a thread_pool and not one
    // supplied by the host.
    EXPECT_EQ(a.post, &tarq::thread_pool::post_entry);
    tarq::semaphore done(1, 0);
    tarq::post(a, unit([&] { done.post(); }));
    EXPECT_TRUE(tarq_test::wait_n(done, 1));
}

} // namespace
