// The process-wide queue executor: posts only queue the unit (at the back or
// the front); nothing in the system takes units out of it.
#pragma once

#include <cstdint>

#include "foundation/task/executor.h"

namespace tarq {

// Non-zero to_back appends, zero pushes at the front.
executor_pair queue_executor(int32_t to_back);

} // namespace tarq
