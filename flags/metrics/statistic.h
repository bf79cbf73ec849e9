// Internal: the statistic objects behind tarq::metric::stats_ifc and the
// rules that tie a kind to its unit, bucket count and range.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "flags/metrics/stats.h"

namespace tarq::metric {

constexpr uint32_t max_buckets = 50;
constexpr uint32_t log_buckets = 50;
constexpr int32_t top_value = 0x7fffffff;

// The kind's unit text when a definition leaves it empty ("na" for unknown kinds).
const char* preset_unit(uint32_t kind);
// The kind's bucket count, computed in 64 bits: linear max - min + 3, enum
// max - min + 2; 0 for an unknown kind.
int64_t preset_buckets(uint32_t kind, int32_t min, int32_t max);

struct kind_range {
    int32_t min;
    int32_t max;
};
// The fixed range of kinds 4 to 12 (log histograms take theirs from it).
bool typed_range(uint32_t kind, kind_range& out);

// 51 boundaries spread geometrically from min to max, built once per range.
using log_boundaries = std::array<int32_t, log_buckets + 1>;
const log_boundaries& log_ranges(int32_t min, int32_t max);

// Counter storage: u64 sum, u32 total, then one u32 count per bucket.
inline uint64_t counter_bytes(uint32_t buckets) {
    return (uint64_t{buckets} + 3) * 4;
}

// The statistic object for a checked definition over counter storage, or
// null when the definition does not fit its kind (some refusals are counted
// in "metric.errors").
std::unique_ptr<stats_ifc> make_statistic(const stats_definition& definition, void* counters);

// Adds (value, 1) to "metric.errors" of the current manager.
void count_metric_error(int32_t value);

} // namespace tarq::metric
