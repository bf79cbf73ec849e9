#include "ft_engine/transfer/ordered_executor.h"

#include <unistd.h>

#include "foundation/task/thread_pool.h"

namespace ft {

namespace {
constexpr int64_t pool_idle_ms = 2000;
}

tarq::executor_pair engine_pool() {
    // Never destroyed: transfers still draining at exit post into it.
    static tarq::thread_pool* const pool = [] {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        return new tarq::thread_pool(online > 0 ? static_cast<uint32_t>(online) : 1u, pool_idle_ms);
    }();
    return pool->pair();
}

} // namespace ft
