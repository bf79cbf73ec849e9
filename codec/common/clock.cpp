/*
 * Reads two foundation clocks, scaling the monotonic one down to whole microseconds.
 */
#include "codec/common/clock.h"

#include "foundation/base/clock.h"

namespace vask {

int64_t clock_us() {
    return tarq::monotonic_ns() / 1000;
}

int64_t clock_ms() {
    return tarq::relative_time();
}

} // namespace vask
