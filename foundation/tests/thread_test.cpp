/*
 * Tests the life of a tarq::thread: detach starts it, join waits for it, and destruction must not
 * overtake a running body. Most tests use gated, whose run() blocks until its gate is posted, so
 * the test decides when the thread may end. A started gated needs that post before anyone joins or
 * destroys it, otherwise the wait never returns. Checks that depend on fresh process state run as
 * death tests and report through exit code and stderr.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/task/thread.h"
#include "foundation/testing/address_space.h"

namespace {

class gated : public tarq::thread {
  public:
    gated(bool autodelete, const std::string& name, int n, std::atomic<int>* destroyed = nullptr)
        : tarq::thread(autodelete, name, n), destroyed_(destroyed) {}
    // Owners destroy it while it may run: stop waiting for the body before members go.
    ~gated() override {
        // A join in the base destructor would come too late, since gate and finished are destroyed
        // before it runs. On a thread that was never started this returns without waiting.
        join();
        if (destroyed_) ++*destroyed_;
    }
    tarq::semaphore gate{1, 0};
    std::atomic<bool> finished{false};
    // Written by the thread before it waits on the gate and read only after join(), so it needs no
    // atomic.
    std::size_t stack_size = 0;

  private:
    void run() override {
        pthread_attr_t attr;
        // This glibc extension reports the running thread's actual attributes. If it fails,
        // stack_size stays 0, which check_stack_and_exit rejects.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack_size);
            pthread_attr_destroy(&attr);
        }
        gate.wait();
        finished = true;
    }
    std::atomic<int>* destroyed_;
};

TEST(Thread, Names) {
    gated a(false, "pool", 3), b(false, "", 9);
    // The number is appended only to a non-empty name; an empty name stays empty.
    EXPECT_EQ(a.name(), "pool:3");
    EXPECT_EQ(b.name(), "");
    // Neither was started: destruction does not block.
}

TEST(Thread, DestructorWaitsForRun) {
    auto* t = new gated(false, "w", 1);
    t->detach();
    // Posting from another thread allows join() below to begin waiting while the body is still
    // blocked.
    std::thread releaser([t] { t->gate.post(); });
    t->join();
    t->join(); // any number of times
    EXPECT_TRUE(t->finished);
    delete t;
    releaser.join();

    auto* u = new gated(false, "w", 2);
    u->detach();
    u->gate.post();
    delete u; // returns only after run() returned
}

TEST(Thread, DetachTwiceThrowsWithoutCounting) {
    gated t(false, "w", 3);
    t.detach();
    // Read after the successful start, so the comparison covers only the second detach: misuse
    // throws but is not counted as a thread error.
    const uint32_t errors = tarq::thread_error_count();
    try {
        t.detach();
        FAIL();
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'detach'");
    }
    EXPECT_EQ(tarq::thread_error_count(), errors);
    t.gate.post();
    t.join();
    EXPECT_THROW(t.detach(), tarq::exception); // even after run() ended
}

TEST(Thread, AutodeleteDeletesItself) {
    std::atomic<int> destroyed{0};
    tarq::semaphore done(1, 0);
    struct self_ending : tarq::thread {
        tarq::semaphore& done;
        std::atomic<int>& destroyed;
        self_ending(tarq::semaphore& d, std::atomic<int>& x)
            : tarq::thread(true, "", 0), done(d), destroyed(x) {}
        ~self_ending() override {
            // Counted before the post, because the test reads destroyed as soon as done wakes it.
            // Both live in the test, since the object itself is gone by then.
            ++destroyed;
            done.post();
        }
        void run() override {}
    };
    (new self_ending(done, destroyed))->detach();
    done.wait();
    EXPECT_EQ(destroyed, 1);
}

TEST(Thread, StackCapRule) {
    constexpr std::size_t mib = 1024 * 1024;
    struct {
        // The cap only lowers: 8 MiB and 2 MiB + 1 become 2 MiB, while 1 MiB stays as it is.
        std::size_t default_size, want;
    } rows[] = {{8 * mib, 2 * mib}, {2 * mib + 1, 2 * mib}, {2 * mib, 2 * mib}, {1 * mib, 1 * mib}};
    for (const auto& r : rows)
        EXPECT_EQ(tarq::cap_stack_size(r.default_size), r.want);
}

// glibc reuses cached stacks of earlier threads, so stacks are read back in a
// freshly started process (death tests in "threadsafe" style re-execute the binary).
class ThreadFresh : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void check_stack_and_exit() {
    gated t(false, "s", 0);
    t.detach();
    t.gate.post();
    t.join();
    const bool ok = t.stack_size > 0 && t.stack_size <= 2 * 1024 * 1024 &&
                    t.stack_size == tarq::thread_stack_size();
    std::fprintf(stderr, "stack %zu\n", t.stack_size);
    std::exit(ok ? 0 : 1);
}

TEST_F(ThreadFresh, StackIsCappedAtTwoMiB) {
    EXPECT_EXIT(check_stack_and_exit(), ::testing::ExitedWithCode(0), "stack");
}

TEST(Thread, ManyThreadsRunAndEnd) {
    std::vector<std::unique_ptr<gated>> threads;
    for (int i = 0; i < 32; ++i) {
        threads.push_back(std::make_unique<gated>(false, "m", i));
        threads.back()->detach();
    }
    // No gate is posted until all 32 threads have been started, so they are all alive at once.
    for (auto& t : threads)
        t->gate.post();
    for (auto& t : threads) {
        t->join();
        EXPECT_TRUE(t->finished);
    }
}

[[noreturn]] void start_without_address_space() {
    tarq::set_log_filter(tarq_test::log_to_stderr);
    gated t(false, "f", 0);
    // Room for small allocations, none for a thread stack.
    rlimit lim{tarq_test::mapped_bytes() + 512 * 1024, RLIM_INFINITY};
    // The limit holds for the whole process until it exits, so this must run in a child and after
    // the object is built.
    setrlimit(RLIMIT_AS, &lim);
    int code = 1;
    try {
        t.detach();
    } catch (const tarq::exception& e) {
        // The exit code tells the outcomes apart: 1 if detach did not throw, 2 if the text is
        // wrong or the thread counts as started, 0 if all is as expected.
        code = std::string(e.what()) == ":Error in 'detach'" && !t.started() ? 0 : 2;
    }
    std::exit(code);
}

TEST_F(ThreadFresh, FailedStartLogsAndCounts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes need address space that the limit takes away";
#endif
    // The pattern is anchored at both ends, so extra log output fails the test. 11 is EAGAIN on
    // Linux, and the count of 1 relies on the process being new.
    EXPECT_EXIT(start_without_address_space(), ::testing::ExitedWithCode(0),
                "^thread startup: pthread_create failed: 11\nthread startup: error count: 1\n$");
}

} // namespace
