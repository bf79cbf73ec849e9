// tarq::serial_executor over a tarq::thread_pool against a boost::asio strand
// over a boost::asio::thread_pool: units per second through one serial queue,
// posted by 1 and by 8 producer threads. Both pools have 8 threads.
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/base/semaphore.h"
#include "foundation/task/serial_executor.h"
#include "foundation/task/thread_pool.h"

namespace {

// Each iteration sets a countdown to the number of units, lets the producers post that many tiny
// jobs into one queue and blocks until the last job has run, so starting threads, posting and
// draining are all timed. The pool, the queue and the countdown are shared by all iterations of a
// run, so the count must be set before the first post and the wait must end before it is set
// again.
constexpr int pool_threads = 8;
constexpr int units_per_iteration = 100000;

struct countdown {
    std::atomic<int> left{0};
    tarq::semaphore done{1, 0};
    void one() {
        // fetch_sub returns the value before the subtraction, so just the unit that finds 1 posts,
        // once per iteration.
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.post();
    }
};

void count_unit(void* arg) {
    static_cast<countdown*>(arg)->one();
}
void no_release(void*) {}

template <class Post> void produce(int producers, Post&& post_one) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            // Interleaved shares add up to exactly units_per_iteration for any positive producer
            // count; with 8, producer 3 takes 3, 11, 19 and so on. One post too few would leave
            // the wait hanging.
            for (int i = p; i < units_per_iteration; i += producers)
                post_one();
        });
    for (auto& t : threads)
        t.join();
}

void BM_tarq_serial(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    tarq::thread_pool pool(pool_threads, 5000);
    tarq::serial_executor serial(pool.pair());
    countdown c;
    for (auto _ : state) {
        c.left = units_per_iteration;
        produce(producers, [&] { serial.post({count_unit, no_release, &c}); });
        c.done.wait();
    }
    state.SetItemsProcessed(state.iterations() * units_per_iteration);
}

void BM_asio_strand(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    boost::asio::thread_pool pool(pool_threads);
    auto strand = boost::asio::make_strand(pool);
    countdown c;
    for (auto _ : state) {
        c.left = units_per_iteration;
        produce(producers, [&] { boost::asio::post(strand, [&c] { c.one(); }); });
        c.done.wait();
    }
    state.SetItemsProcessed(state.iterations() * units_per_iteration);
    // The last handler may still be inside done.post() when the wait returns; joining here lets it
    // finish before c is destroyed.
    pool.join();
}

// The work runs on other threads, so the rate is taken from wall time, not the calling thread's
// CPU time.
BENCHMARK(BM_tarq_serial)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_asio_strand)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
