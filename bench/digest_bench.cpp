// SHA-512, MD5 and SHA-256 through our wrappers (mbed TLS underneath, SHA-256's
// whole blocks on the SHA extensions where the CPU has them), and the transfer
// engine's CRC-32, for blocks of 16 KiB and 1 MiB. The yardstick is `openssl
// speed` for the same algorithms on the same machine, run beside it (see
// README.md).
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/crypto/md5.h"
#include "foundation/crypto/sha256.h"
#include "foundation/crypto/sha256_blocks.h"
#include "foundation/crypto/sha512.h"
#include "ft_engine/flow/crc32.h"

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

// Argument 1: 1 for the SHA extensions, 0 for the portable transform.
void BM_sha256(benchmark::State& state) {
    const std::string data = block(state);
    if (xstd::sha256_blocks::allow_accelerated(state.range(1) != 0) != (state.range(1) != 0)) {
        state.SkipWithError("no SHA extensions on this CPU");
        return;
    }
    xstd::sha256 hash;
    for (auto _ : state) {
        hash.reset();
        hash.update(data.data(), data.size());
        benchmark::DoNotOptimize(hash.final());
    }
    xstd::sha256_blocks::allow_accelerated(true);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_crc32(benchmark::State& state) {
    const std::string data = block(state);
    uint32_t crc = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(crc = ft_impl::crc32_update(crc, data.data(), data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_sha256)->ArgsProduct({{16 * 1024, 1024 * 1024}, {1, 0}});
BENCHMARK(BM_crc32)->Arg(16 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_sha512)->Arg(16 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_md5)->Arg(16 * 1024)->Arg(1024 * 1024);

} // namespace
