/*
 * Uses one child_process from several threads, with with_lock set. One test hands both output
 * streams to reader tasks on a thread pool and waits on a semaphore until the readers are
 * destroyed; the other reads on one thread while a second waits for the child and kills it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/semaphore.h"
#include "foundation/process/child_process.h"
#include "foundation/task/thread_pool.h"

namespace {

using tarq::child_process;

// Collects a stream on a pool thread; says so when the task lets it go.
class collecting_reader : public child_process::reader {
  public:
    // Keeps references, so both the string and the semaphore must outlive the pool task that owns
    // the reader.
    collecting_reader(std::string& out, tarq::semaphore& finished)
        : out_(out), finished_(finished) {}
    ~collecting_reader() override { finished_.post(); }
    void started(int32_t pid) override { out_ += pid > 0 ? "[started]" : "[bad pid]"; }
    void data(const char* bytes, std::size_t count) override { out_.append(bytes, count); }

  private:
    std::string& out_;
    tarq::semaphore& finished_;
};

TEST(ChildProcessThreads, ReaderTasksOnAPool) {
    tarq::thread_pool pool(4, 1000);
    tarq::semaphore finished(2, 0);
    std::string out, err;
    {
        child_process::options opts;
        opts.with_lock = true;
        opts.stdout_executor = pool.pair();
        opts.stdout_reader = std::make_unique<collecting_reader>(out, finished);
        opts.stderr_executor = pool.pair();
        opts.stderr_reader = std::make_unique<collecting_reader>(err, finished);
        child_process child;
        child.init_("sh", {"-c", "for i in 1 2 3; do echo o$i; echo e$i >&2; done"}, opts);
        int64_t status = -1;
        EXPECT_TRUE(child.wait_exit(30, &status));
        EXPECT_EQ(status, 0);
    }
    // wait_exit reports the end of the child, not of the reader tasks, which may still be copying
    // output. Each reader posts once from its destructor, so after two waits both strings are
    // complete and no longer written to.
    ASSERT_TRUE(finished.wait_for_seconds(30));
    ASSERT_TRUE(finished.wait_for_seconds(30));
    EXPECT_EQ(out, "[started]o1\no2\no3\n");
    EXPECT_EQ(err, "[started]e1\ne2\ne3\n");
}

TEST(ChildProcessThreads, OneThreadReadsAnotherWaitsAndKills) {
    for (int round = 0; round < 5; ++round) {
        child_process::options opts;
        opts.with_lock = true;
        child_process child;
        child.init_("sh", {"-c", "echo line; exec sleep 60"}, opts);
        std::string out;
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            // An exception that leaves a thread's function would end the whole test program.
            try {
                while (child.read(&child_process::append_to_string, &out, 0)) {
                }
            } catch (...) {
            }
            ended = true;
        });
        // The waiter gives up on the sleeping child and kills it; the reader
        // then sees the end of the output.
        EXPECT_FALSE(child.wait_exit(0));
        child.kill(-9);
        // The reader thread writes to out without a lock, so the string may be looked at only
        // after the join.
        reader.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(out, "line\n");
        int64_t status = 0;
        // kill has already settled the status, in the same negative form that it was given, so a
        // timeout of 0 is enough.
        EXPECT_TRUE(child.wait_exit(0, &status));
        EXPECT_EQ(status, -9);
    }
}

} // namespace
