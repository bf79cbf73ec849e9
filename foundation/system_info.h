// Facts about the machine.
#pragma once

namespace tarq {

// Number of online processors, at least 1.
int get_cpu_count();

} // namespace tarq
