// The rate limit of a transfer between two stand-in hosts of this process:
// the rate the receiver sees over 20 seconds under a limit set from the
// sender's host, against the same transfer without a limit (the yardstick).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "ft_session/testing/transfer_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

uint64_t received(const ft_test::side& s) {
    const std::string done = ft_engine_test::run_text(s, "progress.done");
    return done == "<none>" ? 0 : std::stoull(done);
}

// Bytes per ms the receiver took in over `window` after a settling second.
void run(benchmark::State& state, int64_t limit, std::chrono::seconds window) {
    tarq_test::temp_tree src, dest;
    // Enough for the window at the fastest rate measured here.
    const std::size_t size = limit > 0 ? static_cast<std::size_t>(limit) * 1000 * 30 : 1u << 30;
    {
        std::ofstream out(src.path("big"), std::ios::binary);
        const std::string block = ft_engine_test::random_bytes(1 << 20, 1);
        for (std::size_t n = 0; n < size; n += block.size())
            out << block;
    }
    for (auto _ : state) {
        ft_engine_test::two_hosts t(dest.root(), false);
        t.send({src.path("big")});
        while (ft_engine_test::run_text(t.c->op, "progress.done") == "<none>")
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (limit > 0) {
            zarnjson::element out;
            std::string error;
            t.c->op.host->tree().call_state_callback(
                "limit_bps", ft_test::json(std::to_string(limit)), out, error,
                ft_engine_test::run_nodes(t.c->op).back());
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto start = clock_type::now();
        const uint64_t first = received(t.c->client);
        std::this_thread::sleep_for(window);
        const uint64_t last = received(t.c->client);
        const double ms =
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        state.SetIterationTime(ms / 1000);
        const double rate = static_cast<double>(last - first) / ms;
        state.counters["bytes_per_ms"] = rate;
        if (limit > 0) state.counters["of_limit"] = rate / static_cast<double>(limit);
        // Ends the transfer rather than waiting for the rest of the file.
        zarnjson::element out;
        std::string error;
        t.c->op.host->tree().call_state_callback("cancel", ft_test::json("1"), out, error,
                                                 ft_engine_test::run_nodes(t.c->op).back());
        t.wait_done();
    }
}

void limited(benchmark::State& state) {
    run(state, state.range(0), std::chrono::seconds(20));
}
void unlimited(benchmark::State& state) {
    run(state, 0, std::chrono::seconds(2));
}

BENCHMARK(limited)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(unlimited)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
