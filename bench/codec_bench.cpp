// The codec's hot loops: frame_differ::compare over two 1920 x 1080 32-bit
// frames (1 % and 50 % of the 16 x 16 tiles changed) against one memcmp of
// the whole frame, the memory-bandwidth floor; and compact numbers written
// and read against plain big-endian u32.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/common/frame_differ.h"
#include "codec/common/stream/stream_in.h"
#include "codec/common/stream/stream_out.h"

namespace {

// Each benchmark builds its input before the timed loop, from generators with fixed seeds, so
// repeated runs see the same data. The two frame benchmarks share make_frames, and the four number
// benchmarks share numbers() and differ only in direction and in the flag given to set_compact.
// Results go through DoNotOptimize so that the compiler cannot drop the work being timed.
constexpr int frame_w = 1920, frame_h = 1080, frame_stride = frame_w * 4;
constexpr std::size_t frame_bytes = std::size_t{frame_stride} * frame_h;

struct frames {
    std::vector<uint8_t> old_frame, new_frame;
};

// One byte changed at a random row of each chosen tile.
frames make_frames(int percent_changed) {
    frames f;
    f.old_frame.resize(frame_bytes);
    std::mt19937 rng(1);
    for (auto& b : f.old_frame)
        b = static_cast<uint8_t>(rng());
    f.new_frame = f.old_frame;
    for (int ty = 0; ty < frame_h; ty += 16)
        for (int tx = 0; tx < frame_w; tx += 16)
            if (static_cast<int>(rng() % 100) < percent_changed) {
                // 1080 is 67 * 16 + 8, so the bottom tiles, at ty = 1072, have only 8 rows and the
                // random row must stay below that. The width divides evenly into 120 tiles.
                const int y = ty + static_cast<int>(rng() % std::min(16, frame_h - ty));
                // rng() % 64 picks a byte among the tile's 16 pixels of 4 bytes. Flipping a bit,
                // rather than storing a random value, guarantees a difference.
                f.new_frame[static_cast<std::size_t>(y) * frame_stride + tx * 4 + rng() % 64] ^= 1;
            }
    return f;
}

void differ_compare(benchmark::State& state) {
    const frames f = make_frames(static_cast<int>(state.range(0)));
    vask::frame_differ differ;
    differ.init({frame_w, frame_h}, 32, frame_stride);
    for (auto _ : state) {
        differ.compare(f.new_frame.data(), f.old_frame.data());
        benchmark::DoNotOptimize(differ.changed().num_rects());
    }
    state.counters["changed_boxes"] = static_cast<double>(differ.changed().num_rects());
    // Both frames count as input, 2 * 8294400 bytes per iteration, as in memcmp_whole_frame, so
    // the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(frame_bytes));
}

void memcmp_whole_frame(benchmark::State& state) {
    // With 0 % changed the frames are equal, so memcmp finds no early difference to stop at.
    const frames f = make_frames(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(f.new_frame.data(), f.old_frame.data(), frame_bytes));
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(frame_bytes));
}

// A mix of all four compact forms.
std::vector<uint32_t> numbers() {
    std::mt19937 rng(2);
    std::vector<uint32_t> v(1 << 16);
    const uint32_t limits[] = {0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFFF};
    // The 1ull widens the sum to 64 bits: 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and the modulo
    // would divide by zero.
    for (auto& x : v)
        x = static_cast<uint32_t>(rng()) % (limits[rng() % 4] + 1ull);
    return v;
}

void write_numbers(benchmark::State& state, bool compact) {
    const std::vector<uint32_t> v = numbers();
    for (auto _ : state) {
        // A new stream per iteration keeps output from piling up; its construction is timed too.
        vask::stream_out_nb out;
        out.set_compact(compact);
        for (uint32_t x : v)
            out.write_compact_u32(x);
        out.flush();
        benchmark::DoNotOptimize(out.written());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}

void read_numbers(benchmark::State& state, bool compact) {
    const std::vector<uint32_t> v = numbers();
    vask::stream_out_nb out;
    out.set_compact(compact);
    for (uint32_t x : v)
        out.write_compact_u32(x);
    const std::string wire = out.take_buffer().to_string();
    for (auto _ : state) {
        vask::stream_in_mem in(wire.data(), wire.size());
        // Must match the setting the wire bytes were written with.
        in.set_compact(compact);
        uint32_t sum = 0;
        for (std::size_t i = 0; i < v.size(); ++i)
            sum += in.read_compact_u32();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}

void compact_write(benchmark::State& s) {
    write_numbers(s, true);
}
void plain_u32_write(benchmark::State& s) {
    write_numbers(s, false);
}
void compact_read(benchmark::State& s) {
    read_numbers(s, true);
}
void plain_u32_read(benchmark::State& s) {
    read_numbers(s, false);
}

} // namespace

// The arguments are the percentage of tiles changed.
BENCHMARK(differ_compare)->Arg(1)->Arg(50);
BENCHMARK(memcmp_whole_frame);
BENCHMARK(compact_write);
BENCHMARK(plain_u32_write);
BENCHMARK(compact_read);
BENCHMARK(plain_u32_read);
