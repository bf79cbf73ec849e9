/*
 * Counts the online processors, taking a failed sysconf as one.
 */
#include "foundation/system_info.h"

#include <unistd.h>

namespace tarq {

int get_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

} // namespace tarq
