// Timing records shared by the rectangle coders of both ends: per-pixel
// running means and the stage histograms of the metrics.
#pragma once

#include <cstdint>

namespace tarq::metric {
class stats_ifc;
}

namespace vask {

// Mean of time / area over the samples with an area above 0 (microseconds per pixel).
struct running_mean {
    uint64_t count = 0;
    double mean = 0.0;

    void add(int64_t time_us, uint64_t area);
};

// The microsecond histogram (kind 11) of this name, defined on first use.
tarq::metric::stats_ifc* stage_histogram(const char* name);
// Adds one sample to the histogram, clamped to its 32-bit value range.
void add_stage_time(tarq::metric::stats_ifc* histogram, int64_t time_us);

} // namespace vask
