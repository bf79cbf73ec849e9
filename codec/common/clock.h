// The codec's clocks. clock_ms is the foundation's relative clock, so a host
// clock or a test's fake clock drives the statistics windows too; clock_us
// stays on the monotonic clock because stage timings need microseconds and a
// host clock only counts milliseconds. Only differences of either matter.
#pragma once

#include <cstdint>

namespace vask {

int64_t clock_us();
int64_t clock_ms();

} // namespace vask
