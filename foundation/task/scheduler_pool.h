// The background executor of the process: the host's pair when the runtime
// table gives one, else the default thread pool, created on first use.
#pragma once

#include "foundation/task/executor.h"

namespace tarq {

executor_pair scheduler_pool();

} // namespace tarq
