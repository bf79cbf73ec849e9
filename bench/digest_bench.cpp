// SHA-512 and MD5 through our wrappers (mbed TLS underneath), for blocks of
// 16 KiB and 1 MiB. The yardstick is `openssl speed` for the same algorithms
// on the same machine, run beside it (see README.md).
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/crypto/md5.h"
#include "foundation/crypto/sha512.h"

namespace {

std::string block(benchmark::State& state) {
    return std::string(static_cast<std::size_t>(state.range(0)), 'x');
}

void BM_sha512(benchmark::State& state) {
    const std::string data = block(state);
    xstd::sha512 hash;
    for (auto _ : state) {
        hash.reset();
        hash.update(data.data(), data.size());
        benchmark::DoNotOptimize(hash.final());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_md5(benchmark::State& state) {
    const std::string data = block(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(xstd::md5_digest(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_sha512)->Arg(16 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_md5)->Arg(16 * 1024)->Arg(1024 * 1024);

} // namespace
