// tarq::serial_executor: runs its units one at a time, in posting order, on
// top of another executor, without holding a lock while a unit runs.
#pragma once

#include "foundation/task/executor.h"

namespace tarq {

namespace detail {
struct serial_state;
}

// The handle: one counted reference to the queue state. A drain in flight
// holds another, so units queued before the handle lets go still run.
class serial_executor {
  public:
    explicit serial_executor(const executor_pair& target);
    ~serial_executor();
    serial_executor(const serial_executor&) = delete;
    serial_executor& operator=(const serial_executor&) = delete;

    // Gives up the handle's reference; units posted through it afterwards are
    // dropped (released without running). Must not race with posts through it.
    void release_ref();

    void post(const exec_fn& unit);
    // {post_entry, this}: usable while this handle object exists.
    executor_pair pair() { return {post_entry, this}; }
    // post() in the form of a post function; failures are swallowed.
    static void post_entry(void* handle, run_fn run, run_fn release, void* arg);

  private:
    detail::serial_state* state_;
};

} // namespace tarq
