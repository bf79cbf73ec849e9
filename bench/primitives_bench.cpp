// Runtime primitives against their standard yardsticks:
//   refc_obj copy/release vs std::shared_ptr
//   tarq::semaphore ping-pong vs POSIX sem_t
//   tarq::random vs a mutex-guarded std::mt19937
#include <benchmark/benchmark.h>
#include <semaphore.h>

#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/abi/runtime.h"
#include "foundation/base/random.h"
#include "foundation/base/refcount.h"
#include "foundation/base/semaphore.h"

namespace {

// Each runtime primitive is put through the same loop as its standard counterpart, and the results
// are read in pairs. The reference-count pair copies and drops a handle to an object that outlives
// the loop, the semaphore pair shares one template that bounces between two threads, and the
// random pair also runs with 4 threads to show the cost of sharing. main starts the runtime first
// and gives up if that fails.
struct counted : tarq::refc_obj_class {
    int value = 1;
};
struct plain {
    int value = 1;
};

void BM_refc_obj_copy_release(benchmark::State& state) {
    tarq::refc_obj<counted> held(new counted);
    for (auto _ : state) {
        tarq::refc_obj<counted> copy = held;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_refc_obj_copy_release);

void BM_shared_ptr_copy_release(benchmark::State& state) {
    // Held through the loop, so dropping a copy never frees the object and no allocation is timed.
    auto held = std::make_shared<plain>();
    for (auto _ : state) {
        std::shared_ptr<plain> copy = held;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_shared_ptr_copy_release);

// One round trip: post the peer's semaphore, wait on our own.
template <class Sem> void ping_pong(benchmark::State& state, Sem& ping, Sem& pong) {
    // The peer must do exactly as many rounds as the loop below; with one more it would wait for a
    // post that never comes, and join would hang.
    const auto rounds = state.max_iterations;
    std::thread peer([&] {
        for (benchmark::IterationCount i = 0; i < rounds; ++i) {
            ping.wait();
            pong.post();
        }
    });
    for (auto _ : state) {
        ping.post();
        pong.wait();
    }
    peer.join();
}

void BM_tarq_semaphore_ping_pong(benchmark::State& state) {
    tarq::semaphore ping(1, 0), pong(1, 0);
    ping_pong(state, ping, pong);
}
// The threads spend much of a round blocked, which CPU time would leave out, so wall time is used.
BENCHMARK(BM_tarq_semaphore_ping_pong)->UseRealTime();

struct posix_sem {
    sem_t s;
    // Starts at 0, so the first wait blocks until the other side posts.
    posix_sem() { sem_init(&s, 0, 0); }
    ~posix_sem() { sem_destroy(&s); }
    void post() { sem_post(&s); }
    void wait() {
        // sem_wait also returns when a signal interrupts it; retrying keeps a round from ending
        // without a post.
        while (sem_wait(&s) != 0) {
        }
    }
};

void BM_posix_sem_ping_pong(benchmark::State& state) {
    posix_sem ping, pong;
    ping_pong(state, ping, pong);
}
BENCHMARK(BM_posix_sem_ping_pong)->UseRealTime();

void BM_tarq_random(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(tarq::random());
}
BENCHMARK(BM_tarq_random)->Threads(1)->Threads(4);

void BM_locked_mt19937(benchmark::State& state) {
    // Static, so the threads share one generator and contend for its lock.
    static std::mutex m;
    static std::mt19937 mt(5489);
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(m);
        // The shift drops the lowest bit and leaves a 31-bit value: 4,294,967,295 becomes
        // 2,147,483,647.
        benchmark::DoNotOptimize(mt() >> 1);
    }
}
BENCHMARK(BM_locked_mt19937)->Threads(1)->Threads(4);

} // namespace

int main(int argc, char** argv) {
    if (!tarq::startup(nullptr)) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
