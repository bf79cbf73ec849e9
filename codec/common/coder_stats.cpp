/*
 * Folds timing samples into running means and clamps metric samples before recording them.
 */
#include "codec/common/coder_stats.h"

#include <algorithm>
#include <climits>

namespace vask {

void running_mean::add(int64_t time_us, uint64_t area) {
    if (area == 0) return;
    ++count;
    // count already includes this sample: a mean of 2 from one sample, then 40 us over 10 pixels,
    // gives 2 + (4 - 2) / 2 = 3.
    mean += (static_cast<double>(time_us) / static_cast<double>(area) - mean) /
            static_cast<double>(count);
}

void add_metric(tarq::metric::stats_ifc* metric, int64_t value) {
    metric->add(static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)), 1);
}

tarq::metric::stats_ifc* stage_histogram(const char* name) {
    return typed_metric<tarq::metric::kind_us_200000>(name);
}

void add_stage_time(tarq::metric::stats_ifc* histogram, int64_t time_us) {
    add_metric(histogram, std::max<int64_t>(time_us, 0));
}

} // namespace vask
