// Splitting one piece of work across a pool. The calling
// thread claims parts too and only then waits, so a busy pool, or one that
// runs nothing, costs time but never a deadlock, also when the caller is one
// of the pool's own workers.
#pragma once

#include <cstddef>
#include <functional>

#include "foundation/task/executor.h"

namespace tarq {

// Runs part(0) .. part(count - 1), each once, on at most `width` threads (the
// caller and width - 1 units posted to `pool`; a null pool: the caller alone)
// and returns when all have run. The first failure is rethrown then.
void parallel_for(const executor_pair& pool, std::size_t count, std::size_t width,
                  const std::function<void(std::size_t)>& part);

// Threads worth splitting for: the CPUs this process may run on.
std::size_t parallel_width();

} // namespace tarq
