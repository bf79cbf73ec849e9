// Log lines per second from 8 threads into a file: the log dumper against
// spdlog's asynchronous file logger. Both queue on the calling thread and write
// on one background thread.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/abi/runtime.h"
#include "foundation/log/log.h"

namespace {

// Each library is measured twice through one logger and one file of its own. The first measurement
// times just the logging calls of 8 benchmark threads and flushes once the loop is over; the
// second starts its own threads and counts the wait for the queue as well. main has to start the
// runtime and set the log file before the benchmarks run, and it flushes and shuts down before it
// deletes the files.
constexpr tarq::log_ctx bench_log("bench");
// The process id in both names keeps two runs at the same time out of each other's file.
const std::string tarq_file = "/tmp/tarq_log_bench_" + std::to_string(getpid()) + ".log";
const std::string spd_file = "/tmp/spdlog_bench_" + std::to_string(getpid()) + ".log";

void BM_tarq_log(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        TARQ_LOG(bench_log, "message number %1% from the benchmark", ++i);
    state.SetItemsProcessed(state.iterations());
    // The threads meet at the end of the loop with the timer stopped, so one flush here follows
    // the lines of all 8 and adds nothing to the rate.
    if (state.thread_index() == 0) tarq::log_flush();
}
BENCHMARK(BM_tarq_log)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> spd_logger() {
    // A static local is built once even when 8 threads arrive together; registering the name
    // "bench" twice would throw. The pool must exist before async_factory runs, or the factory
    // makes a default one. When the 8192 slots are full, this factory's policy makes the caller
    // wait.
    static auto logger = [] {
        spdlog::init_thread_pool(8192, 1);
        auto l = spdlog::basic_logger_mt<spdlog::async_factory>("bench", spd_file, true);
        // The Z is literal text, so the utc argument is what makes it true; the default is local
        // time.
        l->set_pattern("%Y-%m-%dT%H:%M:%SZ %v", spdlog::pattern_time_type::utc);
        return l;
    }();
    return logger;
}

void BM_spdlog_async(benchmark::State& state) {
    auto logger = spd_logger();
    int i = 0;
    for (auto _ : state)
        logger->info("bench: message number {} from the benchmark", ++i);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) logger->flush();
}
BENCHMARK(BM_spdlog_async)->Threads(8)->UseRealTime();

// End to end: 8 threads log 20,000 lines each, timed until the file has them all.
constexpr int drain_threads = 8, drain_lines = 20000;

template <class Log, class Drain> void drained(benchmark::State& state, Log log, Drain drain) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < drain_threads; ++t)
            workers.emplace_back([&] {
                for (int i = 0; i < drain_lines; ++i)
                    log(i);
            });
        // Joining first means every line is queued before drain starts, so drain has no late lines
        // to miss.
        for (auto& w : workers)
            w.join();
        drain();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // One iteration counts 8 * 20,000 = 160,000 lines.
    state.SetItemsProcessed(state.iterations() * drain_threads * drain_lines);
}

void BM_tarq_log_drained(benchmark::State& state) {
    drained(
        state, [](int i) { TARQ_LOG(bench_log, "message number %1% from the benchmark", i); },
        [] { tarq::log_flush(); });
}
BENCHMARK(BM_tarq_log_drained)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_spdlog_async_drained(benchmark::State& state) {
    auto logger = spd_logger();
    drained(
        state, [&](int i) { logger->info("bench: message number {} from the benchmark", i); },
        [&] {
            logger->flush(); // queued behind every line; the single worker runs them in order
            while (spdlog::thread_pool()->queue_size() != 0)
                std::this_thread::yield();
        });
}
BENCHMARK(BM_spdlog_async_drained)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!tarq::startup(nullptr)) return 1;
    tarq::set_log_file(tarq_file);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tarq::log_flush();
    // Stops spdlog's worker before its file is removed.
    spdlog::shutdown();
    std::remove(tarq_file.c_str());
    std::remove(spd_file.c_str());
    return 0;
}
