// Grab cost of the X11 capture driver at 1920 x 1080, shared memory against
// plain images, on a static and on a busy screen, beside `ffmpeg -f x11grab`
// grabbing the same private Xvfb to a null output. Besides wall time per
// frame, the counters give CPU per frame of this process and of the X server
// (whose share is large: it copies the pixels for either client).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "linux/linux_x11_driver.h"
#include "linux/testing/xvfb_server.h"

namespace {

constexpr int width = 1920, height = 1080;

// User + system CPU time in ms of a process, from /proc.
double process_cpu_ms(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream rest(text.substr(end + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Repaints the whole screen in moving bands from a connection of its own
// while it lives, so every grab sees new pixels.
class busy_painter {
  public:
    explicit busy_painter(const std::string& display)
        : thread_([this, display] { run(display); }) {}
    ~busy_painter() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run(const std::string& display) {
        Display* d = XOpenDisplay(display.c_str());
        if (!d) return;
        GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
        for (unsigned step = 0; !stop_; ++step) {
            for (int y = 0; y < height; y += 60) {
                XSetForeground(
                    d, gc, (step * 0x030507u + static_cast<unsigned>(y) * 0x010101u) & 0xffffff);
                XFillRectangle(d, DefaultRootWindow(d), gc, 0, y, width, 60);
            }
            XSync(d, False);
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }
    std::atomic<bool> stop_{false};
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

void report(benchmark::State& state, int64_t frames, double self_ms, double server_ms) {
    state.counters["cpu_ms_per_frame"] = self_ms / static_cast<double>(frames);
    state.counters["xserver_cpu_ms_per_frame"] = server_ms / static_cast<double>(frames);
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
    if (state.range(1)) painter = std::make_unique<busy_painter>(d.server.display());
    driver->grab(0, {});
    const double self0 = self_cpu_ms(), server0 = process_cpu_ms(d.server.pid());
    for (auto _ : state)
        benchmark::DoNotOptimize(driver->grab(0, {}));
    report(state, state.iterations(), self_cpu_ms() - self0,
           process_cpu_ms(d.server.pid()) - server0);
    state.SetLabel(std::string(state.range(0) ? "shm" : "ximage") +
                   (state.range(1) ? ", busy" : ", static"));
}
BENCHMARK(bench_driver_grab)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct run_cost {
    double wall_ms = 0, cpu_ms = 0, server_ms = 0;
};

// One ffmpeg run grabbing `frames` frames of the desktop as fast as it can.
run_cost run_ffmpeg(const desktop& d, int frames) {
    const std::string& display = d.server.display();
    const std::string command = "exec ffmpeg -loglevel error -nostdin -f x11grab -draw_mouse 0 "
                                "-framerate 1000 -video_size " +
                                std::to_string(width) + "x" + std::to_string(height) + " -i " +
                                display + " -frames:v " + std::to_string(frames) +
                                " -f null - >/dev/null 2>&1";
    const double server0 = process_cpu_ms(d.server.pid());
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    run_cost c;
    c.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    c.cpu_ms = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    c.server_ms = process_cpu_ms(d.server.pid()) - server0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) c.wall_ms = -1;
    return c;
}

// Per frame: the difference of a long and a short run, so ffmpeg's start-up drops out.
void bench_ffmpeg_x11grab(benchmark::State& state) {
    desktop& d = shared_desktop();
    std::unique_ptr<busy_painter> painter;
    if (state.range(0)) painter = std::make_unique<busy_painter>(d.server.display());
    constexpr int short_run = 20, long_run = 220;
    run_cost sum;
    for (auto _ : state) {
        const run_cost a = run_ffmpeg(d, short_run), b = run_ffmpeg(d, long_run);
        if (a.wall_ms < 0 || b.wall_ms < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        const double per_frame = (b.wall_ms - a.wall_ms) / (long_run - short_run);
        state.SetIterationTime(per_frame / 1000.0);
        sum.cpu_ms += b.cpu_ms - a.cpu_ms;
        sum.server_ms += b.server_ms - a.server_ms;
    }
    report(state, state.iterations() * (long_run - short_run), sum.cpu_ms, sum.server_ms);
    state.SetLabel(state.range(0) ? "busy" : "static");
}
BENCHMARK(bench_ffmpeg_x11grab)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
