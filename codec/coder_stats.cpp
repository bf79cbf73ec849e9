/*
 * Folds coding times into per-pixel means and feeds them to named histograms.
 */
#include "codec/coder_stats.h"

#include "flags/metrics/stats.h"

namespace vask {

void running_mean::add(int64_t time_us, uint64_t area) {
    if (area == 0) return;
    ++count;
    // Updates the mean without keeping samples, each weighing the same whatever its area: 10 us
    // over 5 pixels, then 40 us over 10, give 2, then 2 + (4 - 2) / 2 = 3.
    mean += (static_cast<double>(time_us) / static_cast<double>(area) - mean) /
            static_cast<double>(count);
}

tarq::metric::stats_ifc* stage_histogram(const char* name) {
    return tarq::metric::get_manager()->get_or_create(name, [](const char* n) {
        return tarq::metric::define_typed(tarq::metric::get_manager(), tarq::metric::kind_us_200000,
                                          n);
    });
}

void add_stage_time(tarq::metric::stats_ifc* histogram, int64_t time_us) {
    if (time_us < 0) time_us = 0;
    if (time_us > INT32_MAX) time_us = INT32_MAX;
    histogram->add(static_cast<int32_t>(time_us), 1);
}

} // namespace vask
