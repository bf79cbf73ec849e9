/*
 * Checks when a task reaches its executor and how its result or failure reaches the future.
 * recording_executor keeps posted units without running them, so a test can look at posting and
 * running separately and choose to run or drop a unit. Plain arguments let a task be posted at
 * once, while future arguments hold it back until they complete or one fails. The last test uses a
 * real thread_pool instead, to let completions race.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/refcount.h"
#include "foundation/task/fut.h"
#include "foundation/task/serial_executor.h"
#include "foundation/task/task.h"
#include "foundation/task/thread_pool.h"
#include "foundation/testing/exec_probe.h"
#include "foundation/testing/log_capture.h"

namespace {

// The methods cover the shapes a member task must carry: a result, no result, parameters by value
// and by reference, a tarq::exception and a foreign exception.
struct target : tarq::refc_obj_class {
    int add(int a, int b) {
        ++calls;
        return a + b;
    }
    void note(const std::string& s) { text += s; }
    std::string join4(std::string a, const std::string& b, int c, std::string d) {
        return a + b + std::to_string(c) + d;
    }
    int raise_tarq() { throw tarq::exception("bad input"); }
    int raise_other() { throw std::runtime_error("other"); }

    // Counts add() only; the tests use it to show whether the method was really called.
    std::atomic<int> calls{0};
    std::string text;
};

int sum5(int a, int b, int c, int d, int e) {
    return a + b + c + d + e;
}

// A null exception becomes readable text, so a task that wrongly did not fail shows up in the
// comparison instead of crashing the test.
std::string failure_of(const tarq::fut_base& f) {
    const tarq::exception* e = f.get_exception();
    return e ? e->what() : "not failed";
}

TEST(Task, PlainArgumentsPostAtStart) {
    tarq_test::recording_executor ex;
    tarq::refc_obj<target> t(new target);
    tarq::fut<int> sum = tarq::start_mtask(ex.pair(), t, &target::add, 2, 3);
    // A raw pointer is accepted as the target as well as a refc_obj.
    tarq::fut<int> noted = tarq::start_mtask(ex.pair(), t.raw(), &target::note, std::string("hi"));
    tarq::fut<std::string> joined = tarq::start_mtask(
        ex.pair(), t, &target::join4, std::string("a"), std::string("b"), 1, std::string("c"));
    tarq::fut<int> five = tarq::start_task(ex.pair(), sum5, 1, 2, 3, 4, 5);
    // No argument is a future, so each of the four starts has posted already, yet sum stays
    // pending until run_all.
    EXPECT_EQ(ex.total_posts(), 4u);
    EXPECT_EQ(sum.status(), tarq::fut_pending);
    ex.run_all();
    EXPECT_EQ(sum.get(), 5);
    EXPECT_EQ(noted.get(), 1); // a call without result completes with 1
    EXPECT_EQ(t->text, "hi");
    EXPECT_EQ(joined.get(), "ab1c");
    EXPECT_EQ(five.get(), 15);
}

TEST(Task, PostedWhenTheLastFutureArgumentCompletes) {
    tarq_test::recording_executor ex;
    tarq::refc_obj<target> t(new target);
    tarq::fut<int> a, b;
    tarq::fut<int> sum = tarq::start_mtask(ex.pair(), t, &target::add, a, b);
    tarq::fut<int> twice = tarq::start_mtask(ex.pair(), t, &target::add, a, a); // one key for both
    b.set_value(10);
    // Completing b posts nothing: sum still waits for a, and twice does not use b. Setting a then
    // releases both tasks, hence two posts.
    EXPECT_EQ(ex.total_posts(), 0u);
    a.set_value(1);
    EXPECT_EQ(ex.total_posts(), 2u);
    ex.run_all();
    EXPECT_EQ(sum.get(), 11);
    EXPECT_EQ(twice.get(), 2);
}

// The first failed argument in argument order decides; the call is not made,
// whether the failure was there at build time or came while another waited.
TEST(Task, FailedArgumentFailsTheTaskAtOnce) {
    for (const bool at_build : {true, false}) {
        SCOPED_TRACE(at_build ? "failed at build" : "failed later");
        tarq_test::recording_executor ex;
        tarq::refc_obj<target> t(new target);
        tarq::fut<int> pending, failing;
        if (at_build) failing.set_exception(tarq::exception("arg gone"));
        tarq::fut<int> sum = tarq::start_mtask(ex.pair(), t, &target::add, pending, failing);
        if (!at_build) {
            EXPECT_EQ(ex.total_posts(), 0u);
            failing.set_exception(tarq::exception("arg gone"));
        }
        // The task is posted while its first argument is still pending. The posted unit only
        // delivers the failure, as the zero call count below shows.
        EXPECT_EQ(ex.total_posts(), 1u);
        ex.run_all();
        EXPECT_EQ(failure_of(sum), "arg gone");
        pending.set_value(1); // no effect on the task any more
        EXPECT_EQ(ex.total_posts(), 1u);
        EXPECT_EQ(t->calls, 0);
    }
}

TEST(Task, CallFailuresFailTheFuture) {
    tarq_test::recording_executor ex;
    tarq::refc_obj<target> t(new target), none;
    // A tarq::exception keeps its text, while the std::runtime_error and the thrown int both
    // become ":". The empty reference also fails the future, with the text of its get, instead of
    // throwing out of start_mtask. All four tasks are posted while the table is built.
    struct row {
        tarq::fut<int> f;
        const char* text;
    } rows[] = {
        {tarq::start_mtask(ex.pair(), t, &target::raise_tarq), "bad input"},
        {tarq::start_mtask(ex.pair(), t, &target::raise_other), ":"},
        {tarq::start_mtask(ex.pair(), none, &target::add, 1, 2), ":Error in 'get'"},
        {tarq::start_task(
             ex.pair(), [](int) -> int { throw 7; }, 1),
         ":"},
    };
    ex.run_all();
    for (const row& r : rows)
        EXPECT_EQ(failure_of(r.f), r.text);
}

// A task given up unrun fails its future instead of leaving it pending.
TEST(Task, DroppedOrRefusedTaskFailsItsFuture) {
    tarq_test::recording_executor ex;
    tarq::fut<int> dropped = tarq::start_task(ex.pair(), [] { return 1; });
    // The unit is released without being run, and that release must complete the future, or a
    // waiter would hang.
    ex.drop_next();
    EXPECT_EQ(failure_of(dropped), ":");

    ex.failing_posts = 1;
    // When the post itself throws, start_task passes the exception on and the caller gets no
    // future to inspect.
    EXPECT_THROW(tarq::start_task(ex.pair(), [] { return 1; }), std::runtime_error);

    auto serial = std::make_unique<tarq::serial_executor>(ex.pair());
    // The pair is taken before release_ref, and serial stays in scope while it is used. Starting
    // on the released executor does not throw, unlike the failed post above; the future fails
    // instead.
    const tarq::executor_pair pair = serial->pair();
    serial->release_ref();
    EXPECT_EQ(failure_of(tarq::start_task(pair, [] { return 1; })), ":");
}

// Nobody reads a posted call's future, so its failure goes to the log; the
// context's prefix is copied, since a dropped task may outlive its owner's.
TEST(Task, PostedCallsLogTheirFailures) {
    tarq_test::log_capture log;
    tarq_test::recording_executor ex;
    tarq::refc_obj<target> t(new target);
    constexpr tarq::log_ctx ctx("poster");
    auto prefix = std::make_unique<std::string>("[owner] ");
    tarq::post_mtask(ctx, ex.pair(), t, &target::raise_tarq);
    tarq::post_mtask(ctx, ex.pair(), t, &target::add, 1, 2);
    tarq::post_task(
        ctx, ex.pair(), [](int) { throw 7; }, 1);
    tarq::post_task(tarq::log_ctx("dropped", prefix.get()), ex.pair(), [] {});
    // The owner's string is gone before the drop logs, so "[owner] " in the last expected line
    // must come from a copy.
    prefix.reset();
    // Three runs and one drop follow the order of the posts. The successful add logs nothing, so
    // four posts leave three lines.
    ex.run_next();
    ex.run_next();
    ex.run_next();
    ex.drop_next();
    EXPECT_EQ(t->calls, 1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"poster: posted task failed: bad input",
                                                     "poster: posted task failed: :",
                                                     "[owner] dropped: posted task failed: :"}));

    ex.failing_posts = 1; // a refused post still throws to the poster
    EXPECT_THROW(tarq::post_task(ctx, ex.pair(), [] {}), std::runtime_error);
}

TEST(Task, ContinuationAndCatchTasks) {
    tarq_test::recording_executor ex;
    tarq::fut<std::string> source, failed;
    std::string seen;
    // The callable receives the completed future itself, not its value, and reads it with get().
    tarq::start_xtask(ex.pair(), source, [&](tarq::fut<std::string> f) { seen = f.get(); });
    tarq::fut<tarq::svar2<std::string, tarq::exception>> caught =
        tarq::start_catch(ex.pair(), source);
    tarq::fut<tarq::svar2<std::string, tarq::exception>> caught_failure =
        tarq::start_catch(ex.pair(), failed);
    EXPECT_EQ(ex.total_posts(), 0u);
    source.set_value("value");
    failed.set_exception(tarq::exception("why"));
    ex.run_all();
    EXPECT_EQ(seen, "value");
    // start_catch turns either outcome into a value: index 1 holds the result and index 2 the
    // exception. The new future therefore completes normally even when its source failed.
    ASSERT_EQ(caught.get().index(), 1u);
    EXPECT_EQ(caught.get().first(), "value");
    ASSERT_EQ(caught_failure.get().index(), 2u);
    EXPECT_STREQ(caught_failure.get().second().what(), "why");
}

// Many completers and many tasks at once; each task runs once, after both
// of its arguments, and sees both values.
TEST(Task, ArgumentsCompletedFromManyThreads) {
    constexpr int tasks = 2000;
    tarq::thread_pool pool(8, 1000);
    std::vector<tarq::fut<int>> a(tasks), b(tasks), sums;
    // All tasks are started before a completer thread exists, so each begins with two pending
    // arguments.
    for (int i = 0; i < tasks; ++i)
        sums.push_back(tarq::start_task(
            pool.pair(), [](int x, int y) { return x + y; }, a[i], b[i]));
    std::thread ta([&] {
        for (int i = 0; i < tasks; ++i)
            a[i].set_value(i);
    });
    // This thread counts down while the other counts up, so low indexes tend to get a first and
    // high ones b first. Around the middle both may complete the same task at nearly the same
    // moment.
    std::thread tb([&] {
        for (int i = tasks - 1; i >= 0; --i)
            b[i].set_value(1);
    });
    ta.join();
    tb.join();
    // Task i must give i + 1, so a value delivered to the wrong task is noticed.
    for (int i = 0; i < tasks; ++i)
        ASSERT_EQ(sums[i].wait(-1, true), i + 1);
}

} // namespace
