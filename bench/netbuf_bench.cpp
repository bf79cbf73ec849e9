// netbuf against libevent's evbuffer: small and 64 KiB appends, sharing and
// slicing, linearising a fragmented buffer.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>

#include <string>

#include "foundation/io/netbuf.h"

namespace {

// Each netbuf benchmark has an evbuffer twin that does the same work with the same sizes, so the
// two rates can be compared directly. The append and linearise pairs build a new buffer in every
// iteration, which puts allocation and release inside the measured time. The share-and-slice pair
// builds its source once before the loop and measures just what is derived from it.
const std::string small(16, 's');
const std::string block(65536, 'b');

void netbuf_small_appends(benchmark::State& state) {
    for (auto _ : state) {
        netbuf b;
        for (int i = 0; i < 1000; ++i)
            b.append_bytes(small.data(), small.size());
        // Using the size keeps the compiler from dropping the appends as work without a result.
        benchmark::DoNotOptimize(b.size());
    }
    // 1000 appends of the 16 bytes in small, 16,000 bytes an iteration; the factor has to follow
    // the length of small.
    state.SetBytesProcessed(state.iterations() * 1000 * 16);
}

void evbuffer_small_appends(benchmark::State& state) {
    for (auto _ : state) {
        evbuffer* b = evbuffer_new();
        for (int i = 0; i < 1000; ++i)
            evbuffer_add(b, small.data(), small.size());
        benchmark::DoNotOptimize(evbuffer_get_length(b));
        evbuffer_free(b);
    }
    state.SetBytesProcessed(state.iterations() * 1000 * 16);
}

void netbuf_64k_appends(benchmark::State& state) {
    for (auto _ : state) {
        netbuf b;
        for (int i = 0; i < 16; ++i)
            b.append_bytes(block.data(), block.size());
        benchmark::DoNotOptimize(b.size());
    }
    // 16 blocks of 65,536 bytes make 1 MiB an iteration.
    state.SetBytesProcessed(state.iterations() * 16 * 65536);
}

void evbuffer_64k_appends(benchmark::State& state) {
    for (auto _ : state) {
        evbuffer* b = evbuffer_new();
        for (int i = 0; i < 16; ++i)
            evbuffer_add(b, block.data(), block.size());
        benchmark::DoNotOptimize(evbuffer_get_length(b));
        evbuffer_free(b);
    }
    state.SetBytesProcessed(state.iterations() * 16 * 65536);
}

// A 1 MiB source; each iteration shares it whole and takes a 4 KiB range.
void netbuf_share_and_slice(benchmark::State& state) {
    netbuf source;
    for (int i = 0; i < 16; ++i)
        source.append_bytes(block.data(), block.size());
    std::size_t offset = 0;
    for (auto _ : state) {
        netbuf whole(source);
        netbuf range = netbuf::slice(source, offset, 4096);
        // The modulus is 1,048,576 - 4096 = 1,044,480, so the largest offset is 1,044,479 and its
        // range ends at 1,048,575, still inside the source. The step shares no factor with the
        // modulus, so the offsets run 0, 7919, ... 1,037,389, 828 and do not repeat until each has
        // been used.
        offset = (offset + 7919) % (source.size() - 4096);
        benchmark::DoNotOptimize(whole.size() + range.size());
    }
}

// evbuffer shares only a whole buffer; a range has to be copied out.
void evbuffer_share_and_slice(benchmark::State& state) {
    evbuffer* source = evbuffer_new();
    for (int i = 0; i < 16; ++i)
        evbuffer_add(source, block.data(), block.size());
    const std::size_t length = evbuffer_get_length(source);
    std::size_t offset = 0;
    char scratch[4096];
    for (auto _ : state) {
        evbuffer* whole = evbuffer_new();
        // Takes references to the source's chains and copies no bytes; the source stays as it was
        // for the next iteration.
        evbuffer_add_buffer_reference(whole, source);
        evbuffer* range = evbuffer_new();
        evbuffer_ptr at;
        evbuffer_ptr_set(source, &at, offset, EVBUFFER_PTR_SET);
        // The range is copied twice, out to scratch and then into its own buffer. The position was
        // set from the start of the source, so it does not depend on the iteration before.
        evbuffer_copyout_from(source, &at, scratch, sizeof scratch);
        evbuffer_add(range, scratch, sizeof scratch);
        offset = (offset + 7919) % (length - 4096);
        benchmark::DoNotOptimize(evbuffer_get_length(whole) + evbuffer_get_length(range));
        evbuffer_free(range);
        evbuffer_free(whole);
    }
    evbuffer_free(source);
}

// 100 pieces of 600 bytes (each moved in from a buffer of its own), then one piece.
void netbuf_linearise(benchmark::State& state) {
    for (auto _ : state) {
        netbuf b;
        for (int i = 0; i < 100; ++i) {
            netbuf part;
            part.append_bytes(block.data(), 600);
            // Adding the 600 bytes straight to b could pack them together; going through a
            // separate part is what leaves b in pieces to be joined.
            b.splice_back(part);
        }
        uint8_t* data = nullptr;
        uint32_t length = 0;
        b.linearize(&data, &length);
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(state.iterations() * 100 * 600);
}

void evbuffer_linearise(benchmark::State& state) {
    for (auto _ : state) {
        evbuffer* b = evbuffer_new();
        for (int i = 0; i < 100; ++i) {
            evbuffer* part = evbuffer_new();
            evbuffer_add(part, block.data(), 600);
            // Moves the chains over and leaves part empty, so freeing it does not touch the bytes
            // now in b.
            evbuffer_add_buffer(b, part);
            evbuffer_free(part);
        }
        // A length of -1 asks for the whole buffer in one piece. The pointer belongs to b, so it
        // is used before b is freed.
        benchmark::DoNotOptimize(evbuffer_pullup(b, -1));
        evbuffer_free(b);
    }
    state.SetBytesProcessed(state.iterations() * 100 * 600);
}

BENCHMARK(netbuf_small_appends);
BENCHMARK(evbuffer_small_appends);
BENCHMARK(netbuf_64k_appends);
BENCHMARK(evbuffer_64k_appends);
BENCHMARK(netbuf_share_and_slice);
BENCHMARK(evbuffer_share_and_slice);
BENCHMARK(netbuf_linearise);
BENCHMARK(evbuffer_linearise);

} // namespace
