// Grab cost of the X11 capture driver at 1920 x 1080, shared memory against
// plain images, on a static and on a busy screen, beside `ffmpeg -f x11grab`
// grabbing the same private Xvfb to a null output. Each side is measured over
// 2,000 frames in its steady state, thread by thread: the grabbing thread on
// its own, the rest of the grabbing process, and the X server (whose share is
// large: it copies the pixels for either client), less what the painter of
// the busy screen costs it.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "linux/linux_x11_driver.h"
#include "linux/testing/xvfb_server.h"

namespace {

constexpr int width = 1920, height = 1080;
constexpr int64_t frames_per_run = 2000;

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Repaints the screen from a connection of its own while it lives, one band
// of 60 rows every half millisecond (the whole screen about 110 times a
// second), so that a grab sees a tenth of the screen changed. Paced, so that
// what it costs the X server per second can be measured alone and taken out.
class busy_painter {
  public:
    static constexpr int band = 60;
    static constexpr auto band_interval = std::chrono::microseconds(500);

    busy_painter(const std::string& display, pid_t server)
        : thread_([this, display] { run(display); }) {
        while (tid_ == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double server0 = bench_cpu::process_ms(server);
        const auto t0 = clock_type::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        server_ms_per_ms_ = (bench_cpu::process_ms(server) - server0) / ms_since(t0);
    }
    ~busy_painter() {
        stop_ = true;
        thread_.join();
    }
    pid_t tid() const { return tid_; }
    // X server CPU time the painting costs per ms of wall time.
    double server_ms_per_ms() const { return server_ms_per_ms_; }

  private:
    void run(const std::string& display) {
        Display* d = XOpenDisplay(display.c_str());
        tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        if (!d) return;
        GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
        auto next = clock_type::now();
        for (unsigned step = 0; !stop_; ++step) {
            const int y = static_cast<int>(step % (height / band)) * band;
            XSetForeground(d, gc,
                           (step * 0x030507u + static_cast<unsigned>(y) * 0x010101u) & 0xffffff);
            XFillRectangle(d, DefaultRootWindow(d), gc, 0, y, width, band);
            XSync(d, False);
            next += band_interval;
            std::this_thread::sleep_until(next);
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    double server_ms_per_ms_ = 0;
    std::thread thread_;
};

struct desktop {
    desktop() : server("1920x1080x24"), env(server.display()) {}
    vask_linux_test::xvfb_server server;
    vask_linux_test::display_env env;
};

desktop& shared_desktop() {
    static desktop d;
    return d;
}

// CPU of one measured window, ms in all.
struct window_cost {
    int64_t frames = 0;
    double wall_ms = 0, grabber_ms = 0, others_ms = 0, server_ms = 0;
};

void report(benchmark::State& state, const window_cost& c) {
    const double n = static_cast<double>(c.frames);
    state.counters["grabber_ms_per_frame"] = c.grabber_ms / n;
    state.counters["other_threads_ms_per_frame"] = c.others_ms / n;
    state.counters["xserver_ms_per_frame"] = c.server_ms / n;
    state.counters["grabber_plus_xserver"] = (c.grabber_ms + c.server_ms) / n;
}

// Arguments: shared memory (1) or plain images (0); busy screen (1) or static (0).
void bench_driver_grab(benchmark::State& state) {
    desktop& d = shared_desktop();
    if (state.range(0) == 0)
        setenv("VASK_USE_XIMAGE", "1", 1);
    else
        unsetenv("VASK_USE_XIMAGE");
    auto driver = tarq::make_refc<vask_linux::linux_x11_driver>(tarq::inline_executor());
    unsetenv("VASK_USE_XIMAGE");
    if (driver->use_shm != (state.range(0) == 1) || !driver->image) {
        state.SkipWithError("capture path not available");
        return;
    }
    std::unique_ptr<busy_painter> painter;
    if (state.range(1))
        painter = std::make_unique<busy_painter>(d.server.display(), d.server.pid());
    for (int i = 0; i < 20; ++i)
        driver->grab(0, {});
    const pid_t self = getpid(), grabber = static_cast<pid_t>(syscall(SYS_gettid));
    const auto threads0 = bench_cpu::tasks_ms(self);
    const double grabber0 = bench_cpu::this_thread_ms(),
                 server0 = bench_cpu::process_ms(d.server.pid());
    const auto t0 = clock_type::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(driver->grab(0, {}));
    window_cost c;
    c.frames = state.iterations();
    c.wall_ms = ms_since(t0);
    c.grabber_ms = bench_cpu::this_thread_ms() - grabber0;
    c.server_ms = bench_cpu::process_ms(d.server.pid()) - server0;
    for (const auto& [tid, ms] : bench_cpu::tasks_delta(threads0, bench_cpu::tasks_ms(self)))
        if (tid != grabber && (!painter || tid != painter->tid())) c.others_ms += ms;
    if (painter) c.server_ms -= painter->server_ms_per_ms() * c.wall_ms;
    report(state, c);
    state.SetLabel(std::string(state.range(0) ? "shm" : "ximage") +
                   (state.range(1) ? ", busy" : ", static"));
}
BENCHMARK(bench_driver_grab)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Iterations(frames_per_run)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One ffmpeg process grabbing the desktop as fast as it can, its progress
// reported every 50 ms on a pipe. After a warm-up of 100 frames every thread
// of it and the X server are sampled, and again once `frames` more are out.
window_cost run_ffmpeg(const desktop& d, int64_t frames, double painter_server_ms_per_ms) {
    window_cost c;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return c;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string& display = d.server.display();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        execlp("ffmpeg", "ffmpeg", "-loglevel", "error", "-nostdin", "-nostats", "-progress",
               "pipe:1", "-stats_period", "0.05", "-f", "x11grab", "-draw_mouse", "0", "-framerate",
               "10000", "-video_size", size.c_str(), "-i", display.c_str(), "-fps_mode",
               "passthrough", "-f", "null", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* progress = fdopen(out[0], "r");
    constexpr int64_t warm_up = 100;
    int64_t first = -1;
    std::map<pid_t, double> threads0;
    double server0 = 0;
    clock_type::time_point t0;
    char line[256];
    while (fgets(line, sizeof line, progress)) {
        if (std::strncmp(line, "frame=", 6) != 0) continue;
        const int64_t at = std::atoll(line + 6);
        if (first < 0 && at >= warm_up) {
            threads0 = bench_cpu::tasks_ms(pid);
            server0 = bench_cpu::process_ms(d.server.pid());
            t0 = clock_type::now();
            first = at;
        } else if (first >= 0 && at - first >= frames) {
            c.wall_ms = ms_since(t0);
            c.server_ms = bench_cpu::process_ms(d.server.pid()) - server0 -
                          painter_server_ms_per_ms * c.wall_ms;
            // The grabbing thread is the busiest one; the rest count as others.
            for (const auto& [tid, ms] :
                 bench_cpu::tasks_delta(threads0, bench_cpu::tasks_ms(pid))) {
                c.others_ms += ms;
                c.grabber_ms = std::max(c.grabber_ms, ms);
            }
            c.others_ms -= c.grabber_ms;
            c.frames = at - first;
            break;
        }
    }
    kill(pid, SIGTERM);
    fclose(progress);
    waitpid(pid, nullptr, 0);
    return c;
}

void bench_ffmpeg_x11grab(benchmark::State& state) {
    desktop& d = shared_desktop();
    std::unique_ptr<busy_painter> painter;
    if (state.range(0))
        painter = std::make_unique<busy_painter>(d.server.display(), d.server.pid());
    window_cost sum;
    for (auto _ : state) {
        const window_cost c =
            run_ffmpeg(d, frames_per_run, painter ? painter->server_ms_per_ms() : 0);
        if (c.frames == 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(c.wall_ms / 1000.0 / static_cast<double>(c.frames));
        sum.frames += c.frames;
        sum.grabber_ms += c.grabber_ms;
        sum.others_ms += c.others_ms;
        sum.server_ms += c.server_ms;
    }
    report(state, sum);
    state.SetLabel(state.range(0) ? "busy" : "static");
}
BENCHMARK(bench_ffmpeg_x11grab)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
