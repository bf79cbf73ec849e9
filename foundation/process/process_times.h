// The process CPU-usage sampler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace tarq {

// One sample of times(): system, user and elapsed ticks.
struct process_time_record {
    int64_t system = 0;
    int64_t user = 0;
    int64_t elapsed = 0;
    bool per_thread = false;

    // Throws "process_time_record" when times() fails or per_thread is asked.
    static std::unique_ptr<process_time_record> create(bool per_thread);

    // Ticks between an older and a newer sample. With times_cpu_count the
    // elapsed ticks are multiplied by the processor count; elapsed is raised to
    // system + user when below it, so a ratio never exceeds 1.
    static void diff(const process_time_record& older, const process_time_record& newer,
                     int64_t& system, int64_t& user, int64_t& elapsed, bool times_cpu_count);
    static void diff(const process_time_record& older, const process_time_record& newer,
                     int64_t& system, int64_t& user, int64_t& elapsed, bool times_cpu_count,
                     int cpu_count);
};

// Samples kept per relative_time tick over a sliding window. Not locked: one
// owner uses it from its own executor.
class process_times {
  public:
    static std::unique_ptr<process_times> create(uint64_t window_ms, bool per_thread);

    void sample();
    // Writes the ratios over the last window; leaves them unchanged when less
    // than one window of samples exists.
    void usage(double& system_ratio, double& user_ratio, bool times_cpu_count);

    // Test seam: a sample taken at a given tick.
    void add_sample(int64_t tick, std::unique_ptr<process_time_record> rec);
    std::size_t sample_count() const { return samples_.size(); }

  private:
    process_times(uint64_t window_ms, bool per_thread)
        : window_ms_(window_ms), per_thread_(per_thread) {}
    void usage_at(double& system_ratio, double& user_ratio, bool times_cpu_count);

    uint64_t window_ms_;
    int32_t per_thread_;
    std::map<int64_t, std::unique_ptr<process_time_record>> samples_;
};

} // namespace tarq
