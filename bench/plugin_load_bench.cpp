// Time of dlopen + load_plugin_v4 of libscreenrelay.so through the stand-in
// host, with the host offering its crash handler and without. Each iteration
// loads a fresh copy of the library, since the runtime starts once per copy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/stand_in_host.h"

namespace {

std::string copy_plugin(int n) {
    const std::string path =
        "/tmp/screenrelay_bench_" + std::to_string(getpid()) + "_" + std::to_string(n) + ".so";
    std::ifstream src(SCREENRELAY_SO, std::ios::binary);
    std::ofstream dst(path, std::ios::binary);
    dst << src.rdbuf();
    return path;
}

void load(benchmark::State& state, bool host_crash_handler) {
    static int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = copy_plugin(++n);
        host::host_options o;
        o.crash_handler = host_crash_handler;
        auto* h = new host::stand_in_host(o); // kept: the loaded copy reports to it
        state.ResumeTiming();
        if (h->load(path) != 0) state.SkipWithError("load_plugin_v4 failed");
        state.PauseTiming();
        unlink(path.c_str());
        state.ResumeTiming();
    }
}

void BM_load_with_host_crash_handler(benchmark::State& state) {
    load(state, true);
}
void BM_load_without_host_crash_handler(benchmark::State& state) {
    load(state, false);
}
BENCHMARK(BM_load_with_host_crash_handler)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_load_without_host_crash_handler)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
