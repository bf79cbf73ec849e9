// tarq::manual_executor: a queue that its owner's thread drains in a loop,
// `while (ex.run()) {}`, until stop().
#pragma once

#include <vector>

#include "foundation/base/mutex.h"
#include "foundation/base/semaphore.h"
#include "foundation/task/executor.h"

namespace tarq {

class manual_executor {
  public:
    // Units run with `runs_as` as the current executor; empty: pair(). An
    // owner that wraps the queue behind a post function of its own names it.
    explicit manual_executor(const executor_pair& runs_as = {});
    // Units that never ran are released.
    virtual ~manual_executor();
    manual_executor(const manual_executor&) = delete;
    manual_executor& operator=(const manual_executor&) = delete;

    void post(const exec_fn& unit);
    // run() returns false from now on; units still queued never run.
    void stop();
    // Waits for work, then runs one batch; false once stopped.
    bool run(bool* batch_was_empty = nullptr);

    // {post_entry, this}: usable while this object exists.
    executor_pair pair() { return {post_entry, this}; }
    static void post_entry(void* self, run_fn run, run_fn release, void* arg);

  private:
    rec_mutex mutex_;
    std::vector<exec_fn> queue_;
    semaphore wake_;
    bool running_ = true;
    executor_pair runs_as_;
};

} // namespace tarq
