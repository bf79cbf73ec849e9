#include "foundation/task/thread_pool.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>

#include "foundation/base/mutex.h"
#include "foundation/base/refcount.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/thread.h"

namespace tarq {

class thread_pool_thread;

namespace detail {

struct pool_state : refc_obj_class {
    pool_state(int32_t max, int64_t idle, const executor_pair& handle)
        : max_threads(max), idle_timeout_ms(idle), self(handle) {}
    // Only a pool that never got a worker can hold units at its end.
    ~pool_state() override {
        for (const exec_fn& unit : queue)
            unit.drop();
    }

    void post(const exec_fn& unit);

    mutable rec_mutex mutex;
    std::deque<exec_fn> queue;
    std::set<thread_pool_thread*> idle; // ordered by address: the lowest is woken first
    int32_t threads = 0;                // busy and idle workers
    const int32_t max_threads;
    const int64_t idle_timeout_ms;
    const executor_pair self; // the handle's pair: what the units see as current
};

} // namespace detail

namespace {

constexpr log_ctx pool_log("thread_pool");
constexpr uint32_t wake_max = std::numeric_limits<int32_t>::max();

} // namespace

// A worker: runs its current unit, then the queue's front, then waits idle.
// Everything but the unit it executes is touched under the pool mutex.
class thread_pool_thread : public thread {
  public:
    thread_pool_thread(detail::pool_state* pool, const exec_fn& unit)
        : thread(true, "", 0), pool_(pool), current_(unit), has_unit_(true) {}

    void hand_over(const exec_fn& unit) {
        current_ = unit;
        has_unit_ = true;
        wake_.post();
    }

  protected:
    void run() override;

  private:
    refc_obj<detail::pool_state> pool_;
    semaphore wake_{wake_max, 0};
    exec_fn current_;
    bool has_unit_;
};

void thread_pool_thread::run() {
    detail::pool_state& pool = *pool_;
    current_executor_scope scope(pool.self);
    for (;;) {
        current_.execute();
        {
            lock_guard g(pool.mutex);
            if (!pool.queue.empty()) {
                current_ = pool.queue.front();
                pool.queue.pop_front();
                continue;
            }
            has_unit_ = false;
            pool.idle.insert(this);
        }
        try {
            wake_.wait_for(pool.idle_timeout_ms);
        } catch (...) {
            tarq::log_dropped("thread_pool",
                              "an idle worker that cannot wait looks for work again");
        }
        lock_guard g(pool.mutex);
        // Checked under the lock, so a hand-over that raced the timeout is kept.
        if (has_unit_) continue;
        pool.idle.erase(this);
        --pool.threads;
        return; // the thread deletes itself and lets go of the pool
    }
}

void detail::pool_state::post(const exec_fn& unit) {
    lock_guard g(mutex);
    if (!idle.empty()) {
        // Taken out of the set before it wakes, so no second poster picks it.
        thread_pool_thread* worker = *idle.begin();
        idle.erase(idle.begin());
        worker->hand_over(unit);
        return;
    }
    if (threads >= max_threads) {
        queue.push_back(unit);
        return;
    }
    auto* worker = new thread_pool_thread(this, unit);
    try {
        worker->detach();
        ++threads;
        return;
    } catch (...) {
        delete worker; // never started: does not block
    }
    // A busy worker drains the queue before it goes idle; with none the unit
    // would wait forever, so it is given back instead.
    const int32_t busy = threads;
    if (busy > 0) queue.push_back(unit);
    g.unlock();
    if (busy > 0) {
        TARQ_LOG(pool_log, "worker start failed, unit queued for %1% workers", busy);
    } else {
        TARQ_LOG(pool_log, "worker start failed, unit released");
        unit.drop();
    }
}

thread_pool::thread_pool(uint32_t max_threads, int64_t idle_timeout_ms) {
    const auto max = static_cast<int32_t>(
        std::clamp<uint32_t>(max_threads, 1, std::numeric_limits<int32_t>::max()));
    state_ = new detail::pool_state(max, std::max<int64_t>(idle_timeout_ms, 0), pair());
    state_->add_ref();
}

thread_pool::~thread_pool() {
    release_ref();
}

void thread_pool::release_ref() {
    if (state_) std::exchange(state_, nullptr)->drop_ref();
}

void thread_pool::post(const exec_fn& unit) {
    if (!state_) return unit.drop();
    state_->post(unit);
}

void thread_pool::post_entry(void* handle, run_fn run, run_fn release, void* arg) {
    try {
        static_cast<thread_pool*>(handle)->post({run, release, arg});
    } catch (...) {
        tarq::log_dropped("executor", "a post function has no way to fail its caller");
    }
}

int32_t thread_pool::thread_count() const {
    if (!state_) return 0;
    lock_guard g(state_->mutex);
    return state_->threads;
}

} // namespace tarq
