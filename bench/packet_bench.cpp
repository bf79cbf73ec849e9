// The packet codec: integers and short strings pushed and popped, against a
// plain std::string that appends and takes back fixed-size fields.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"

namespace {

// Three ways of storing the same fields are timed: two packet codecs and a hand-written layout on
// a plain string. Each iteration fills an empty buffer with 256 values and then pops as many, so
// growth of the buffer is part of the cost. The rates count a push and a pop as one item each, 512
// an iteration, and this holds across the six benchmarks so that they compare.
constexpr int values = 256;
const std::string word = "session_id";

void netbuf_packet_ints(benchmark::State& state) {
    for (auto _ : state) {
        netbuf p;
        for (int64_t i = 0; i < values; ++i)
            netbuf_packet::push_int64(p, i * 977 - 50000);
        int64_t v = 0, sum = 0;
        for (int i = 0; i < values; ++i) {
            netbuf_packet::pop_int64(p, v);
            // The sum makes each popped value count, and it comes out the same whatever order they
            // are popped in.
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * values * 2);
}

void string_packet_ints(benchmark::State& state) {
    for (auto _ : state) {
        std::string p;
        for (int64_t i = 0; i < values; ++i)
            string_packet::push_int64(p, i * 977 - 50000);
        int64_t v = 0, sum = 0;
        for (int i = 0; i < values; ++i) {
            string_packet::pop_int64(p, v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * values * 2);
}

void plain_string_ints(benchmark::State& state) {
    for (auto _ : state) {
        std::string p;
        for (int64_t i = 0; i < values; ++i) {
            const int64_t v = i * 977 - 50000;
            p.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
        int64_t v = 0, sum = 0;
        for (int i = 0; i < values; ++i) {
            // Fields come off the end, last pushed first: 256 values fill 2048 bytes, so the first
            // read is at 2040. Taking from the end lets resize drop a field without moving the
            // others.
            std::memcpy(&v, p.data() + p.size() - sizeof v, sizeof v);
            p.resize(p.size() - sizeof v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * values * 2);
}

void netbuf_packet_strings(benchmark::State& state) {
    // Declared outside the loop so that its storage is reused from one pop to the next.
    std::string out;
    for (auto _ : state) {
        netbuf p;
        for (int i = 0; i < values; ++i)
            netbuf_packet::push_string(p, word);
        for (int i = 0; i < values; ++i)
            netbuf_packet::pop_string(p, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * values * 2);
}

void string_packet_strings(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        std::string p;
        for (int i = 0; i < values; ++i)
            string_packet::push_string(p, word);
        for (int i = 0; i < values; ++i)
            string_packet::pop_string(p, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * values * 2);
}

void plain_string_strings(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        std::string p;
        for (int i = 0; i < values; ++i) {
            // The text goes in before its length because the reader starts at the end and needs
            // the length first. Each record is 10 + 4 = 14 bytes, 3584 for all 256.
            p.append(word);
            const uint32_t n = static_cast<uint32_t>(word.size());
            p.append(reinterpret_cast<const char*>(&n), sizeof n);
        }
        for (int i = 0; i < values; ++i) {
            uint32_t n = 0;
            // Read with memcpy because the length can sit at an odd alignment: the first is at
            // 3580, the next at 3566, which is not a multiple of 4.
            std::memcpy(&n, p.data() + p.size() - sizeof n, sizeof n);
            p.resize(p.size() - sizeof n);
            // With the length gone, the text is the last n bytes: from size 3580 and n = 10 it
            // starts at 3570, and the resize below leaves the previous record at the end.
            out.assign(p, p.size() - n, n);
            p.resize(p.size() - n);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * values * 2);
}

BENCHMARK(netbuf_packet_ints);
BENCHMARK(string_packet_ints);
BENCHMARK(plain_string_ints);
BENCHMARK(netbuf_packet_strings);
BENCHMARK(string_packet_strings);
BENCHMARK(plain_string_strings);

} // namespace
