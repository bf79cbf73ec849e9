/*
 * Checks that code can tell which executor's unit it is running in, and that the check macro
 * aborts when the answer is wrong. Each rig wraps one kind of executor behind the same interface,
 * so the same assertions run against a pool, a serial executor and a manual queue. run_on carries
 * a body onto an executor and blocks until it has run, which lets the test thread read the results
 * afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "foundation/base/semaphore.h"
#include "foundation/task/manual_executor.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/serial_executor.h"
#include "foundation/task/thread_pool.h"
#include "foundation/testing/exec_probe.h"

namespace {

// One executor of each kind, with whatever keeps it running.
class executor_rig {
  public:
    virtual ~executor_rig() = default;
    virtual tarq::executor_pair pair() = 0;
};

class pool_rig : public executor_rig {
  public:
    tarq::executor_pair pair() override { return pool_.pair(); }

  private:
    tarq::thread_pool pool_{2, 1000};
};

class serial_rig : public executor_rig {
  public:
    tarq::executor_pair pair() override { return serial_.pair(); }

  private:
    tarq::thread_pool pool_{2, 1000};
    // Declared after the pool it posts to, so it is built on a live pool and destroyed before it.
    tarq::serial_executor serial_{pool_.pair()};
};

class manual_rig : public executor_rig {
  public:
    // The thread starts using queue_ at once, which works because queue_ is declared before
    // runner_ and is therefore already constructed.
    manual_rig()
        : runner_([this] {
              while (queue_.run()) {
              }
          }) {}
    ~manual_rig() override {
        // Stopping must come first: it is what makes run return false and ends the loop, and
        // without it the join would wait forever.
        queue_.stop();
        runner_.join();
    }
    tarq::executor_pair pair() override { return queue_.pair(); }

  private:
    tarq::manual_executor queue_;
    std::thread runner_;
};

struct rig_case {
    const char* name;
    std::function<std::unique_ptr<executor_rig>()> make;
};

const rig_case rig_cases[] = {
    {"pool", [] { return std::make_unique<pool_rig>(); }},
    {"serial", [] { return std::make_unique<serial_rig>(); }},
    {"manual", [] { return std::make_unique<manual_rig>(); }},
};

// Runs body as a unit of executor and waits for it.
void run_on(const tarq::executor_pair& executor, std::function<void()> body) {
    // The unit refers to body and done in this frame, so the function must not return before the
    // unit has posted. An executor that nobody runs would block the caller here for good.
    tarq::semaphore done(1, 0);
    tarq::post(executor, tarq_test::unit([&] {
                   body();
                   done.post();
               }));
    done.wait();
}

// The abort message carries the name of the function that contains the check, and the death tests
// match it, so renaming this function means changing their patterns too.
void touch_owned_state(const tarq::executor_pair& owner) {
    TARQ_CHECK_ON(owner);
}

TEST(SequenceChecker, EachExecutorReportsItselfWhileItsUnitRuns) {
    pool_rig other;
    for (const rig_case& c : rig_cases) {
        SCOPED_TRACE(c.name);
        auto rig = c.make();
        const tarq::executor_pair ex = rig->pair();
        // Each flag starts at the opposite of its expected value, so a body that never ran cannot
        // pass.
        bool on_own = false, on_other = true, on_inline = false;
        tarq::executor_pair seen;
        run_on(ex, [&] {
            on_own = tarq::runs_on(ex);
            on_other = tarq::runs_on(other.pair());
            on_inline = tarq::runs_on(tarq::inline_executor());
            seen = tarq::current_executor();
            touch_owned_state(ex); // passes
        });
        EXPECT_TRUE(on_own);
        EXPECT_FALSE(on_other);
        EXPECT_TRUE(on_inline); // the inline executor runs units anywhere
        EXPECT_EQ(seen.post, ex.post);
        EXPECT_EQ(seen.context, ex.context);
        EXPECT_FALSE(tarq::runs_on(ex)) << "the test thread runs no executor's unit";
    }
    EXPECT_FALSE(tarq::current_executor());
}

TEST(SequenceChecker, ScopesNestAndRestore) {
    pool_rig a, b;
    // A scope marks the current thread as running on an executor without posting a unit. The inner
    // one replaces the outer instead of adding to it, so a stops matching until the inner scope
    // ends.
    tarq::current_executor_scope outer(a.pair());
    {
        tarq::current_executor_scope inner(b.pair());
        EXPECT_TRUE(tarq::runs_on(b.pair()));
        EXPECT_FALSE(tarq::runs_on(a.pair()));
    }
    EXPECT_TRUE(tarq::runs_on(a.pair()));
}

// A manual executor behind its owner's post function reports the owner's pair.
TEST(SequenceChecker, ManualExecutorRunsAsItsOwner) {
    tarq_test::recording_executor owner;
    tarq::manual_executor queue(owner.pair());
    bool as_owner = false, as_queue = true;
    queue.post(tarq_test::unit([&] {
        as_owner = tarq::runs_on(owner.pair());
        as_queue = tarq::runs_on(queue.pair());
    }));
    // The unit runs on this thread, inside run, yet it counts as the owner's. State guarded by a
    // check on the owner can therefore be used from the queue's units, while a check on the
    // queue's own pair would fail.
    ASSERT_TRUE(queue.run());
    EXPECT_TRUE(as_owner);
    EXPECT_FALSE(as_queue);
}

class SequenceCheckerDeath : public ::testing::Test {
  protected:
    void SetUp() override {
        // With the checks compiled out nothing would abort, and every death assertion would fail.
        if (!TARQ_SEQUENCE_CHECKS) GTEST_SKIP() << "checks are compiled out of this build";
        // This style runs the test program afresh for each death assertion instead of continuing
        // from a bare fork, which matters because the rigs start threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(SequenceCheckerDeath, OffTheExecutorAbortsWithTheMethodName) {
    for (const rig_case& c : rig_cases) {
        SCOPED_TRACE(c.name);
        // The rigs are built inside the statement, so their threads belong to the child process
        // that dies. Here the call comes from another executor's unit; the second assertion makes
        // it from a thread that runs no unit at all.
        EXPECT_DEATH(
            {
                auto rig = c.make();
                pool_rig other;
                run_on(other.pair(), [&] { touch_owned_state(rig->pair()); });
            },
            "touch_owned_state: called off its executor");
        EXPECT_DEATH(touch_owned_state(c.make()->pair()),
                     "touch_owned_state: called off its executor");
    }
    // The inline executor matches on any thread, so this call returns even outside a unit.
    touch_owned_state(tarq::inline_executor());
}

} // namespace
