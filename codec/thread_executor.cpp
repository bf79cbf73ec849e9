/*
 * Runs posted tasks in order on one dedicated thread, and provides one process-wide pool for other
 * work. post() appends to queue_ under lock_ and wakes the worker through waiter_; run() swaps the
 * whole queue out and works through it unlocked. stop() only clears running_ and wakes the worker,
 * which ends once the queue is empty.
 */
#include "codec/thread_executor.h"

#include <vector>

#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/process/system_info.h"
#include "foundation/task/thread.h"
#include "foundation/task/thread_pool.h"

namespace vask {

namespace {

constexpr tarq::log_ctx log_ctx("vask_executor");
constexpr int64_t pool_idle_timeout_ms = 3000;

class thread_executor final : public tarq::thread {
  public:
    thread_executor() : tarq::thread(false, std::string(), 0) {}

    static void post(void* context, tarq::run_fn run, tarq::run_fn release, void* arg) {
        auto* self = static_cast<thread_executor*>(context);
        tarq::lock_guard g(self->lock_);
        if (!self->running_) {
            // The refused task was not queued, so neither its run nor its release is called here.
            g.unlock();
            TARQ_LOG(log_ctx, "not running any more");
            throw tarq::exception("execute");
        }
        self->queue_.push_back({run, release, arg});
        // Set only when the worker has found the queue empty; clearing it gives one wake-up per
        // sleep, however many tasks arrive.
        if (self->waiter_) {
            self->waiter_->post();
            self->waiter_ = nullptr;
        }
    }

    void stop() {
        tarq::lock_guard g(lock_);
        running_ = false;
        if (waiter_) {
            waiter_->post();
            waiter_ = nullptr;
        }
    }

  protected:
    void run() override {
        std::vector<tarq::exec_fn> batch;
        tarq::lock_guard g(lock_);
        for (;;) {
            batch.clear();
            batch.swap(queue_);
            if (batch.empty()) {
                // Checked only when the queue is empty, so tasks accepted before stop() still run.
                if (!running_) break;
                // Announced while the lock is still held: a post() between the unlock and the wait
                // leaves the semaphore at 1, and the wait returns at once.
                waiter_ = &wake_;
                tarq::unlock_guard u(g);
                wake_.wait();
                continue;
            }
            // Tasks run without the lock, so they may post here themselves; such work lands in
            // queue_ and waits for the next batch.
            tarq::unlock_guard u(g);
            for (const tarq::exec_fn& task : batch)
                run_one(task);
        }
        g.unlock();
        TARQ_LOG(log_ctx, "exiting");
    }

  private:
    static void run_one(const tarq::exec_fn& task) {
        try {
            task.run(task.arg);
        } catch (const tarq::exception& e) {
            TARQ_LOG(log_ctx, "exc: %1%", std::string(e.what()));
        } catch (...) {
            TARQ_LOG(log_ctx, "exc: na");
        }
        // Release follows even when run threw, and its own exceptions are swallowed so that they
        // cannot end the worker.
        try {
            if (task.release) task.release(task.arg);
        } catch (...) {
        }
    }

    tarq::rec_mutex lock_;
    std::vector<tarq::exec_fn> queue_;
    // Starts at 1, so the first sleep returns at once and the loop looks again.
    tarq::semaphore wake_{1, 1};
    tarq::semaphore* waiter_ = nullptr;
    bool running_ = true;
};

// Every executor ever made stays reachable here: a poster may still use a
// stopped executor's pair, so none is ever freed.
std::vector<thread_executor*>& all_executors() {
    static auto* list = new std::vector<thread_executor*>;
    return *list;
}
tarq::rec_mutex& all_executors_lock() {
    static auto* m = new tarq::rec_mutex;
    return *m;
}

} // namespace

tarq::executor_pair create_thread_executor() {
    auto* e = new thread_executor;
    {
        tarq::lock_guard g(all_executors_lock());
        all_executors().push_back(e);
    }
    e->detach();
    return {&thread_executor::post, e};
}

void stop_thread_executor(const tarq::executor_pair& executor) {
    // The address of post identifies the kind of pair, which makes the cast below valid; a pair
    // from codec_thread_pool is refused.
    if (executor.post != &thread_executor::post || !executor.context)
        tarq::raise_error_in("stop_thread_executor");
    static_cast<thread_executor*>(executor.context)->stop();
}

tarq::executor_pair codec_thread_pool() {
    static tarq::executor_pair pool = [] {
        const int cpus = tarq::get_cpu_count();
        // Made on the first call and never freed. A CPU count of 0 or -1 becomes 1; cast directly,
        // -1 would become 4294967295.
        auto* p =
            new tarq::thread_pool(static_cast<uint32_t>(cpus > 0 ? cpus : 1), pool_idle_timeout_ms);
        return p->pair();
    }();
    return pool;
}

} // namespace vask
