// Timed tasks against boost::asio::steady_timer: schedule 10^5 timers far in
// the future, then cancel them all (asio's cancelled handlers are run, ours
// are released).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "foundation/base/clock.h"
#include "foundation/task/timed_task.h"

namespace {

// Each iteration creates the full set of one-shot timers with due times 1 ms apart, then cancels
// them in creation order, so the cost measured is that of adding and removing pending timers, not
// of expiry.
constexpr int timers = 100000;
constexpr int64_t far_ms = 1000000;

void no_op(void*) {}

void BM_tarq_schedule_cancel(benchmark::State& state) {
    std::vector<int64_t> ids(timers);
    for (auto _ : state) {
        // Read once per iteration, so the due times run from 1000000 to 1099999 past this reading.
        const int64_t due = tarq::relative_time() + far_ms;
        for (int i = 0; i < timers; ++i)
            tarq::schedule_task_on(&ids[i], due + i, tarq::timer_once_at, {},
                                   {no_op, no_op, nullptr});
        for (int64_t id : ids)
            tarq::cancel_task(id);
    }
    state.SetItemsProcessed(state.iterations() * timers);
}

void BM_asio_steady_timer_schedule_cancel(benchmark::State& state) {
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> set(timers);
    for (auto _ : state) {
        for (int i = 0; i < timers; ++i) {
            // From the second iteration on, this also destroys the previous, already cancelled
            // timer within the timed part.
            set[i] = std::make_unique<boost::asio::steady_timer>(
                io, std::chrono::milliseconds(far_ms + i));
            set[i]->async_wait([](const boost::system::error_code&) {});
        }
        for (auto& t : set)
            t->cancel();
        // cancel() only queues the handlers; run() executes them and returns once none is left,
        // which leaves the context stopped. Without restart() the next iteration's run() would
        // return at once.
        io.restart();
        io.run();
    }
    state.SetItemsProcessed(state.iterations() * timers);
}

BENCHMARK(BM_tarq_schedule_cancel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_asio_steady_timer_schedule_cancel)->Unit(benchmark::kMillisecond);

} // namespace
