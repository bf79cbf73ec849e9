// What the viewer processes of bench_screen_e2e tell the benchmark: the
// screen's geometry, where the marker lies, and one report per finished frame
// written to descriptor 3. Plain C calls only, so that the libvncclient viewer
// needs no C++ library of its own.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace screen_e2e {

constexpr int width = 1920, height = 1080;
// The marker: a square in the top right corner that nothing covers.
constexpr int marker_x = 1872, marker_y = 8, marker_side = 40;
constexpr int marker_probe_x = marker_x + marker_side / 2,
              marker_probe_y = marker_y + marker_side / 2;

constexpr int report_fd = 3;

// One finished frame: when (CLOCK_MONOTONIC, which is the benchmark's steady
// clock too), the marker's colour and the bytes received so far. Smaller
// than PIPE_BUF, so each write is whole.
struct frame_report {
    int64_t at_ns = 0;
    uint32_t marker_rgb = 0;
    uint32_t unused = 0;
    uint64_t bytes = 0;
};

inline void report_frame(uint32_t marker_rgb, uint64_t bytes) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    frame_report r;
    r.at_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    r.marker_rgb = marker_rgb;
    r.bytes = bytes;
    // The benchmark ends the viewer once it has its figures; a failed write
    // means it has gone.
    if (write(report_fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(0);
}

} // namespace screen_e2e
