/*
 * Posting threads append units under the mutex, while the draining thread sleeps on the semaphore.
 * Each run() swaps the whole queue into a local batch and executes it unlocked. A unit may
 * therefore post again: its work lands in the emptied queue and raises a new wake.
 */
#include "foundation/task/manual_executor.h"

#include <limits>

#include "foundation/log/log.h"
#include "foundation/task/sequence_checker.h"

namespace tarq {

manual_executor::manual_executor(const executor_pair& runs_as)
    : wake_(std::numeric_limits<int32_t>::max(), 0), runs_as_(runs_as ? runs_as : pair()) {}

manual_executor::~manual_executor() {
    for (const exec_fn& unit : queue_)
        unit.drop();
}

// Three posts before the runner wakes reach sizes 1, 2 and 3 but raise the semaphore once; one
// run() takes all three.
void manual_executor::post(const exec_fn& unit) {
    lock_guard g(mutex_);
    queue_.push_back(unit);
    // The runner swaps the whole queue out, so one wake per empty-to-busy step suffices.
    if (queue_.size() == 1) wake_.post();
}

void manual_executor::stop() {
    lock_guard g(mutex_);
    running_ = false;
    wake_.post();
}

bool manual_executor::run(bool* batch_was_empty) {
    wake_.wait();
    std::vector<exec_fn> batch;
    {
        lock_guard g(mutex_);
        // Tested before the swap, so units queued at stop() stay for the destructor to drop.
        if (!running_) return false;
        batch.swap(queue_);
    }
    {
        current_executor_scope scope(runs_as_);
        for (const exec_fn& unit : batch)
            unit.execute();
    }
    if (batch_was_empty) *batch_was_empty = batch.empty();
    return true;
}

void manual_executor::post_entry(void* self, run_fn run, run_fn release, void* arg) {
    try {
        static_cast<manual_executor*>(self)->post({run, release, arg});
    } catch (...) {
        tarq::log_dropped("executor", "a post function has no way to fail its caller");
    }
}

} // namespace tarq
