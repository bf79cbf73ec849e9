// Region union, subtract and intersect of two sets of 10, 1,000 and 100,000
// boxes, the band engine of vask against pixman's on the same boxes. Each
// operation writes into a separate destination, as a fresh result.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cmath>
#include <vector>

#include "codec/common/region.h"

namespace {

// A grid of 2 x 2 squares, 4 apart: n boxes in bands of sqrt(n) boxes. The
// second set is shifted by one pixel, so every square of one overlaps one of
// the other.
std::vector<vask::Rect> grid(int n, int shift) {
    const int side = std::max(1, static_cast<int>(std::lround(std::sqrt(n))));
    std::vector<vask::Rect> rects;
    for (int i = 0; i < n; ++i)
        rects.push_back({(i % side) * 4 + shift, (i / side) * 4 + shift, 2, 2});
    return rects;
}

// Row by row, then rows merged pairwise: building costs n log n, not n^2.
vask::Region build(const std::vector<vask::Rect>& rects) {
    std::vector<vask::Region> rows;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        if (i == 0 || rects[i].y != rects[i - 1].y) rows.emplace_back();
        rows.back().add_rect(rects[i]);
    }
    while (rows.size() > 1) {
        std::vector<vask::Region> merged;
        for (std::size_t i = 0; i + 1 < rows.size(); i += 2) {
            merged.push_back(rows[i]);
            merged.back().add_region(rows[i + 1]);
        }
        if (rows.size() % 2) merged.push_back(rows.back());
        rows.swap(merged);
    }
    return rows.empty() ? vask::Region() : rows.front();
}

void build(pixman_region32_t* r, const std::vector<vask::Rect>& rects) {
    std::vector<pixman_box32_t> boxes;
    for (const vask::Rect& x : rects)
        boxes.push_back({x.x, x.y, x.x + x.w, x.y + x.h});
    pixman_region32_init_rects(r, boxes.data(), static_cast<int>(boxes.size()));
}

enum op { op_union, op_subtract, op_intersect };

void vask_op(benchmark::State& state, op which) {
    const int n = static_cast<int>(state.range(0));
    const vask::Region a = build(grid(n, 0)), b = build(grid(n, 1));
    vask::region_data dest;
    vask::region_init(&dest);
    for (auto _ : state) {
        switch (which) {
        case op_union:
            vask::region_union(&a.data(), &b.data(), &dest);
            break;
        case op_subtract:
            vask::region_subtract(&a.data(), &b.data(), &dest);
            break;
        case op_intersect:
            vask::region_intersect(&a.data(), &b.data(), &dest);
            break;
        }
        benchmark::DoNotOptimize(dest.num_rects);
    }
    state.counters["result_boxes"] = static_cast<double>(dest.num_rects);
    state.SetItemsProcessed(state.iterations() * 2 * n);
    vask::region_free(&dest);
}

void pixman_op(benchmark::State& state, op which) {
    const int n = static_cast<int>(state.range(0));
    pixman_region32_t a, b, dest;
    build(&a, grid(n, 0));
    build(&b, grid(n, 1));
    pixman_region32_init(&dest);
    for (auto _ : state) {
        switch (which) {
        case op_union:
            pixman_region32_union(&dest, &a, &b);
            break;
        case op_subtract:
            pixman_region32_subtract(&dest, &a, &b);
            break;
        case op_intersect:
            pixman_region32_intersect(&dest, &a, &b);
            break;
        }
        benchmark::DoNotOptimize(pixman_region32_n_rects(&dest));
    }
    state.counters["result_boxes"] = pixman_region32_n_rects(&dest);
    state.SetItemsProcessed(state.iterations() * 2 * n);
    pixman_region32_fini(&a);
    pixman_region32_fini(&b);
    pixman_region32_fini(&dest);
}

void vask_union(benchmark::State& s) {
    vask_op(s, op_union);
}
void pixman_union(benchmark::State& s) {
    pixman_op(s, op_union);
}
void vask_subtract(benchmark::State& s) {
    vask_op(s, op_subtract);
}
void pixman_subtract(benchmark::State& s) {
    pixman_op(s, op_subtract);
}
void vask_intersect(benchmark::State& s) {
    vask_op(s, op_intersect);
}
void pixman_intersect(benchmark::State& s) {
    pixman_op(s, op_intersect);
}

} // namespace

BENCHMARK(vask_union)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(pixman_union)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(vask_subtract)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(pixman_subtract)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(vask_intersect)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(pixman_intersect)->Arg(10)->Arg(1000)->Arg(100000);
