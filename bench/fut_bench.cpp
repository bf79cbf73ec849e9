// tarq::fut and tasks against std::promise / std::future:
//   create, set and get one future;
//   a task of two future arguments, completed and read back.
// Both run in one thread (the task on the inline executor), so the figures
// are the cost of the machinery, not of a thread hand-over.
#include <benchmark/benchmark.h>

#include <future>

#include "foundation/task/executor.h"
#include "foundation/task/fut.h"
#include "foundation/task/task.h"

namespace {

int add(int a, int b) {
    return a + b;
}

void BM_tarq_fut_create_set_get(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        tarq::fut<int> f;
        f.set_value(++i);
        benchmark::DoNotOptimize(f.get());
    }
}

void BM_std_future_create_set_get(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        std::promise<int> p;
        std::future<int> f = p.get_future();
        p.set_value(++i);
        benchmark::DoNotOptimize(f.get());
    }
}

void BM_tarq_task_two_future_args(benchmark::State& state) {
    const tarq::executor_pair inline_ex = tarq::inline_executor();
    int i = 0;
    for (auto _ : state) {
        tarq::fut<int> a, b;
        tarq::fut<int> sum = tarq::start_task(inline_ex, add, a, b);
        a.set_value(++i);
        b.set_value(1);
        benchmark::DoNotOptimize(sum.get());
    }
}

void BM_std_packaged_task_two_future_args(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        std::promise<int> pa, pb;
        std::shared_future<int> a = pa.get_future(), b = pb.get_future();
        std::packaged_task<int()> task([a, b] { return add(a.get(), b.get()); });
        std::future<int> sum = task.get_future();
        pa.set_value(++i);
        pb.set_value(1);
        task();
        benchmark::DoNotOptimize(sum.get());
    }
}

BENCHMARK(BM_tarq_fut_create_set_get);
BENCHMARK(BM_std_future_create_set_get);
BENCHMARK(BM_tarq_task_two_future_args);
BENCHMARK(BM_std_packaged_task_two_future_args);

} // namespace
