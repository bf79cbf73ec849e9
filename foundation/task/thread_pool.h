// tarq::thread_pool: workers start on demand up to a maximum and end after an
// idle timeout; units queue only while every allowed worker is busy.
#pragma once

#include <cstdint>

#include "foundation/task/executor.h"

namespace tarq {

namespace detail {
struct pool_state;
}

// The handle: one counted reference to the pool. Every worker holds another,
// so a busy pool outlives its handle.
class thread_pool {
  public:
    // max_threads is capped at the largest signed 32-bit value and raised to 1;
    // a negative idle timeout counts as 0.
    thread_pool(uint32_t max_threads, int64_t idle_timeout_ms);
    ~thread_pool();
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    // Gives up the handle's reference; units posted through it afterwards are
    // dropped (released without running). Must not race with posts through it.
    void release_ref();

    void post(const exec_fn& unit);
    // {post_entry, this}: usable while this handle object exists.
    executor_pair pair() { return {post_entry, this}; }
    // post() in the form of a post function; failures are swallowed.
    static void post_entry(void* handle, run_fn run, run_fn release, void* arg);

    // Busy and idle workers (0 once the handle is released).
    int32_t thread_count() const;

  private:
    detail::pool_state* state_;
};

} // namespace tarq
