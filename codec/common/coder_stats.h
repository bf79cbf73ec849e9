// Timing records shared by both ends of the codec: per-pixel running means
// and the statistics of the metrics, defined on first use.
#pragma once

#include <cstdint>

#include "flags/metrics/stats.h"

namespace vask {

// Mean of time / area over the samples with an area above 0 (microseconds per pixel).
struct running_mean {
    uint64_t count = 0;
    double mean = 0.0;

    void add(int64_t time_us, uint64_t area);
};

// The process-wide statistic of this name and kind, defined on first use.
// The lookup takes the manager's lock: callers on hot paths keep the pointer.
template <uint32_t Kind> tarq::metric::stats_ifc* typed_metric(const char* name) {
    return tarq::metric::get_manager()->get_or_create(name, [](const char* n) {
        return tarq::metric::define_typed(tarq::metric::get_manager(), Kind, n);
    });
}

// Adds one sample, clamped to the statistic's 32-bit range.
void add_metric(tarq::metric::stats_ifc* metric, int64_t value);

// The microsecond histogram (kind 11) of this name, defined on first use.
tarq::metric::stats_ifc* stage_histogram(const char* name);
// Adds one sample to the histogram; a negative time counts as 0.
void add_stage_time(tarq::metric::stats_ifc* histogram, int64_t time_us);

} // namespace vask
