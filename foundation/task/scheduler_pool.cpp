/*
 * Chooses the pair anew on each call: a host function, when set, fills it in before any lock or
 * pool is touched. Otherwise callers share one pool, or get an error in host-only builds.
 */
#include "foundation/task/scheduler_pool.h"

#include <limits>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/task/thread_pool.h"
#include "foundation/task/timed_task.h"

namespace tarq {

#ifndef TARQ_HOST_ONLY_SERVICES
namespace {

constexpr uint32_t default_pool_max_threads = std::numeric_limits<int32_t>::max();
constexpr int64_t default_pool_idle_ms = 5000;

// Never destroyed: detached workers may still use it while the process ends.
thread_pool* g_default_pool = nullptr;

} // namespace
#endif

executor_pair scheduler_pool() {
    if (auto host_pool = host::slots.scheduler_pool) {
        executor_pair pair;
        host_pool(&pair.post, &pair.context);
        return pair;
    }
#ifdef TARQ_HOST_ONLY_SERVICES
    raise_error_in("scheduler_pool");
#else
    // Covers both the test and the store, so two threads making the first call cannot each build a
    // pool.
    lock_guard g(timer_lock());
    if (!g_default_pool)
        g_default_pool = new thread_pool(default_pool_max_threads, default_pool_idle_ms);
    return g_default_pool->pair();
#endif
}

} // namespace tarq
