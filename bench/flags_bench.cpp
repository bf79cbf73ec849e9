// Statistics and flags on their hot paths:
//   stats_ifc::add on one shared statistic vs a bare std::atomic fetch_add
//   static_item::enabled after binding vs reading a plain bool
#include <benchmark/benchmark.h>

#include <atomic>

#include "flags/metrics/manager_implementation.h"
#include "foundation/flag/static_item.h"

namespace {

using namespace tarq::metric;

stats_ifc* shared_statistic(uint32_t kind) {
    static manager_implementation* manager = new manager_implementation;
    return define_typed(manager, kind, kind == kind_num ? "bench.num" : "bench.ms");
}

void BM_stats_add_num(benchmark::State& state) {
    static stats_ifc* const s = shared_statistic(kind_num);
    int32_t v = state.thread_index();
    for (auto _ : state)
        s->add(v++ & 1023, 1);
}
BENCHMARK(BM_stats_add_num)->Threads(1)->Threads(8)->UseRealTime();

// A log histogram also searches its 50 boundaries.
void BM_stats_add_log_histogram(benchmark::State& state) {
    static stats_ifc* const s = shared_statistic(kind_ms);
    int32_t v = state.thread_index();
    for (auto _ : state)
        s->add(v++ & 1023, 1);
}
BENCHMARK(BM_stats_add_log_histogram)->Threads(1)->Threads(8)->UseRealTime();

std::atomic<uint64_t> g_counter{0};

void BM_atomic_fetch_add(benchmark::State& state) {
    for (auto _ : state)
        g_counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_atomic_fetch_add)->Threads(1)->Threads(8)->UseRealTime();

const flag::static_item bench_flag("2024-02-15 LIB-1435 use constexpr verbose logs", false);
bool g_plain = true;

void BM_flag_enabled(benchmark::State& state) {
    bench_flag.enabled(); // binds
    for (auto _ : state)
        benchmark::DoNotOptimize(bench_flag.enabled());
}
BENCHMARK(BM_flag_enabled);

void BM_plain_bool(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(g_plain);
}
BENCHMARK(BM_plain_bool);

} // namespace
