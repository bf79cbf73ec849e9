/*
 * Checks the order, shutdown, error handling and thread identity of the single-thread executor,
 * and that codec_thread_pool is one shared pool. Work is posted as a function, a release function
 * and an argument; the probe units record that they ran and that they were released. Semaphores
 * hold units back or signal their end, and the log line written at exit tells a test that the
 * worker has finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "codec/common/thread_executor.h"
#include "codec/testing/test_util.h"
#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/base/semaphore.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/testing/eventually.h"
#include "foundation/testing/log_capture.h"

using namespace vask;

namespace {

// A unit that appends its number to a shared list and counts its release.
struct probe {
    // The pointers are borrowed: the lock, list and counter must outlive each unit that is still
    // queued. The probe itself belongs to the executor once post has accepted it.
    tarq::rec_mutex* lock;
    std::vector<int>* ran;
    std::atomic<int>* released;
    int number;
    tarq::semaphore* gate = nullptr; // waited on before running
    bool throw_exception = false;
    bool throw_other = false;
};

void run_probe(void* arg) {
    auto* p = static_cast<probe*>(arg);
    // Waits before taking the lock, so a unit held at its gate does not keep others from the list.
    if (p->gate) p->gate->wait();
    {
        tarq::lock_guard g(*p->lock);
        p->ran->push_back(p->number);
    }
    // Thrown after the number is stored, so a failing unit still shows up in ran.
    if (p->throw_exception) throw tarq::exception("boom");
    if (p->throw_other) throw 42;
}

void release_probe(void* arg) {
    auto* p = static_cast<probe*>(arg);
    // Frees the probe, so it must be called once per accepted unit, also after one that threw.
    p->released->fetch_add(1);
    delete p;
}

// Waits (generously) until the line was logged; the assertion is on order, not time.
bool wait_for_line(tarq_test::log_capture& log, const std::string& line) {
    return tarq_test::eventually([&] { return log.has(line); }, std::chrono::seconds(10));
}

} // namespace

TEST(ThreadExecutor, RunsInPostingOrderAndDrainsAfterStop) {
    tarq_test::log_capture log;
    tarq::rec_mutex lock;
    std::vector<int> ran;
    std::atomic<int> released{0};
    tarq::semaphore gate(1, 0);
    const tarq::executor_pair ex = create_thread_executor();

    // Unit 0 blocks the worker at the gate, which keeps the other 50 queued while the executor is
    // stopped.
    ex.post(ex.context, run_probe, release_probe, new probe{&lock, &ran, &released, 0, &gate});
    for (int i = 1; i <= 50; ++i)
        ex.post(ex.context, run_probe, release_probe, new probe{&lock, &ran, &released, i});
    // Must return without waiting for the queue: the gate is opened only further down, so a stop
    // that joined the worker would hang here.
    stop_thread_executor(ex);

    // Refused after stop: neither run nor released.
    auto* late = new probe{&lock, &ran, &released, 999};
    // A refused post throws and leaves the argument with the caller, which is why late is deleted
    // at the end of the test.
    try {
        ex.post(ex.context, run_probe, release_probe, late);
        ADD_FAILURE() << "accepted after stop";
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), "execute");
    }
    EXPECT_TRUE(log.has("vask_executor: not running any more"));

    gate.post();
    // The counts are final only once the worker has written this line. 51 is unit 0 and the 50
    // behind it.
    ASSERT_TRUE(wait_for_line(log, "vask_executor: exiting"));
    EXPECT_EQ(released.load(), 51);
    std::vector<int> expected(51);
    for (int i = 0; i <= 50; ++i)
        expected[i] = i;
    tarq::lock_guard g(lock);
    EXPECT_EQ(ran, expected);
    delete late;
}

TEST(ThreadExecutor, FailingTasksAreLoggedAndReleased) {
    tarq_test::log_capture log;
    tarq::rec_mutex lock;
    std::vector<int> ran;
    std::atomic<int> released{0};
    const tarq::executor_pair ex = create_thread_executor();
    auto* failing = new probe{&lock, &ran, &released, 1};
    failing->throw_exception = true;
    auto* odd = new probe{&lock, &ran, &released, 2};
    // Throws an int, which carries no text, so the log shows "na". Unit 3 has to run all the same:
    // neither kind of exception may end the worker.
    odd->throw_other = true;
    ex.post(ex.context, run_probe, release_probe, failing);
    ex.post(ex.context, run_probe, release_probe, odd);
    ex.post(ex.context, run_probe, release_probe, new probe{&lock, &ran, &released, 3});
    stop_thread_executor(ex);
    ASSERT_TRUE(wait_for_line(log, "vask_executor: exiting"));
    EXPECT_EQ(released.load(), 3);
    EXPECT_TRUE(log.has("vask_executor: exc: boom"));
    EXPECT_TRUE(log.has("vask_executor: exc: na"));
    tarq::lock_guard g(lock);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadExecutor, ManyPostersOneThread) {
    tarq::rec_mutex lock;
    std::vector<int> ran;
    std::atomic<int> released{0};
    const tarq::executor_pair ex = create_thread_executor();
    // A unit's number holds both its poster and its place: poster 2, unit 5 is 2 * 200 + 5 = 405,
    // and 405 / 200 and 405 % 200 give them back.
    constexpr int posters = 4, each = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                ex.post(ex.context, run_probe, release_probe,
                        new probe{&lock, &ran, &released, t * each + i});
        });
    for (auto& th : threads)
        th.join();
    // Posted after all posters have joined, so this unit is behind the other 800 and its signal
    // means they have run. It needs no release function, because the semaphore lives on this
    // stack.
    tarq::semaphore done(1, 0);
    ex.post(
        ex.context, [](void* s) { static_cast<tarq::semaphore*>(s)->post(); }, nullptr, &done);
    done.wait();
    stop_thread_executor(ex);
    EXPECT_EQ(released.load(), posters * each);
    tarq::lock_guard g(lock);
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(posters * each));
    // Each poster's units keep their order.
    std::vector<int> last(posters, -1);
    // Posters may interleave freely; only the order within each one is checked. Starting at -1
    // lets place 0 pass.
    for (int n : ran) {
        EXPECT_GT(n % each, last[n / each]);
        last[n / each] = n % each;
    }
}

namespace {

// The abort message begins with the name of this function and the death test below matches it, so
// the two must be changed together.
void touch_encoder_state(const tarq::executor_pair& owner) {
    TARQ_CHECK_ON(owner);
}

// Runs body on executor and waits for it.
void run_on(const tarq::executor_pair& executor, void (*body)(const tarq::executor_pair&),
            const tarq::executor_pair& argument) {
    // Lives on the caller's stack, which holds because run_on waits before it returns. Calling
    // run_on from the executor's own single thread would wait for itself forever.
    struct call {
        void (*body)(const tarq::executor_pair&);
        tarq::executor_pair argument;
        tarq::semaphore done{1, 0};
    } c{body, argument};
    executor.post(
        executor.context,
        [](void* p) {
            auto* k = static_cast<call*>(p);
            k->body(k->argument);
            // Must be the last use of k: the caller may return and end its lifetime right after.
            k->done.post();
        },
        nullptr, &c);
    c.done.wait();
}

} // namespace

TEST(ThreadExecutor, ItsUnitsRunOnIt) {
    const tarq::executor_pair ex = create_thread_executor();
    // Static, because the body is passed as a plain function pointer and cannot capture locals.
    // The values 1 and -1 keep an answer apart from 0, which would mean the body never ran.
    static std::atomic<int> on_own{0}, on_pool{0};
    run_on(
        ex,
        [](const tarq::executor_pair& e) {
            on_own = tarq::runs_on(e) ? 1 : -1;
            on_pool = tarq::runs_on(codec_thread_pool()) ? 1 : -1;
            touch_encoder_state(e);
        },
        ex);
    stop_thread_executor(ex);
    EXPECT_EQ(on_own.load(), 1);
    EXPECT_EQ(on_pool.load(), -1);
    EXPECT_FALSE(tarq::runs_on(ex));
}

TEST(ThreadExecutor, CheckOffItAborts) {
    if (!TARQ_SEQUENCE_CHECKS) GTEST_SKIP() << "checks are compiled out of this build";
    // Other threads may already be running here, so the child process starts the test afresh
    // instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const tarq::executor_pair ex = create_thread_executor();
            run_on(codec_thread_pool(), touch_encoder_state, ex);
        },
        "touch_encoder_state: called off its executor");
}

TEST(CodecThreadPool, OnePoolRunsEveryTask) {
    const tarq::executor_pair a = codec_thread_pool(), b = codec_thread_pool();
    // The same function and context on both calls mean that they share one pool.
    EXPECT_EQ(a.post, b.post);
    EXPECT_EQ(a.context, b.context);
    struct counter {
        std::atomic<int> n{0};
        tarq::semaphore all{1, 0};
    } c;
    constexpr int tasks = 100;
    for (int i = 0; i < tasks; ++i)
        a.post(
            a.context,
            [](void* p) {
                auto* k = static_cast<counter*>(p);
                // fetch_add returns the old value, so exactly one task, the one that brings the
                // count to 100, gives the signal, in whatever order they run.
                if (k->n.fetch_add(1) + 1 == tasks) k->all.post();
            },
            nullptr, &c);
    c.all.wait();
    EXPECT_EQ(c.n.load(), tasks);
}
