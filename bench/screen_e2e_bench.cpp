// End to end: one 1920 x 1080 Xvfb with a scrolling xterm, a moving xterm
// and a marker square whose colour changes every 100 ms, shared for 30 s
// twice in one run:
//   - ours: a stand-in host process sharing the display (--share) to a
//     viewing stand-in host session over loopback TCP;
//   - x11vnc sharing it to a libvncclient viewer.
// Each viewer runs in a program of its own (bench_screen_e2e_view_ours and
// _vnc), which reports every finished frame over a pipe, so that its memory,
// its CPU and the libraries it maps are its own.
// Per path: presented frames per second, bytes received per frame, CPU per
// frame of the sharing process, of the viewer and of the X server (less what
// the scene costs the server alone), the latency from a marker change on the
// shared screen to the first presented frame that shows it, the pauses of
// 45 ms or more between frames (a sharer that found nothing new waits 50 ms
// before it looks again), and the viewer process's peak and steady resident
// memory.
//   bench_screen_e2e [seconds, default 30]
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/cpu_time.h"
#include "bench/screen_e2e_report.h"
#include "foundation/abi/runtime.h"
#include "host/tcp_link.h"
#include "linux/testing/xvfb_server.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
using screen_e2e::frame_report, screen_e2e::width, screen_e2e::height, screen_e2e::marker_x,
    screen_e2e::marker_y, screen_e2e::marker_side;

constexpr auto marker_interval = std::chrono::milliseconds(100);
constexpr auto move_interval = std::chrono::milliseconds(33);
// Shorter than the encoder's 50 ms wait after a look that found nothing new.
constexpr double pause_ms = 45;

double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

pid_t tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// A child process with its output dropped, ended (SIGTERM) with the object.
// `report_fd`, when given, becomes the child's descriptor 3 and its errors
// stay on this process's standard error.
class child {
  public:
    explicit child(std::vector<std::string> args, int report_fd = -1) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (report_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, report_fd, screen_e2e::report_fd);
        else
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // x11vnc may take its time over SIGTERM.
        for (int i = 0; i < 30; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// The changing screen: two xterms and a thread that moves one of them and
// repaints the marker, remembering when each marker colour reached the screen.
class scene {
  public:
    explicit scene(const std::string& display)
        : scroller_(
              {"xterm", "-geometry", "110x60+0+0", "-title", "scroller", "-e", "python3", "-c",
               "import itertools, time\n"
               "for i in itertools.count():\n"
               "    print(i, 'the quick brown fox jumps over the lazy dog ' * 2, flush=True)\n"
               "    time.sleep(0.01)\n"}),
          mover_({"xterm", "-geometry", "80x20+760+640", "-title", "mover", "-e", "sh", "-c",
                  "cat /etc/services; sleep 100000"}),
          thread_([this, display] { run(display); }) {
        while (!ready_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~scene() {
        stop_ = true;
        thread_.join();
    }
    pid_t thread_id() const { return tid_; }

    // When the marker took this colour; false when it never did.
    bool painted_at(uint32_t colour, clock_type::time_point& at) {
        std::lock_guard g(lock_);
        const auto it = painted_.find(colour);
        if (it == painted_.end()) return false;
        at = it->second;
        return true;
    }

  private:
    static Window find_window(Display* d, Window w, const char* title) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            const bool match = std::string(name) == title;
            XFree(name);
            if (match) return w;
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n && !found; ++i)
                found = find_window(d, children[i], title);
            if (children) XFree(children);
        }
        return found;
    }

    void run(const std::string& display) {
        tid_ = tid();
        Display* d = XOpenDisplay(display.c_str());
        if (!d) std::abort();
        const Window root = DefaultRootWindow(d);
        Window mover = 0;
        for (int i = 0; i < 500 && (!mover || !find_window(d, root, "scroller")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            mover = find_window(d, root, "mover");
        }
        GC gc = XCreateGC(d, root, 0, nullptr);
        ready_ = true;
        auto next_move = clock_type::now(), next_marker = next_move;
        int x = 760, dx = 8;
        for (uint32_t k = 1; !stop_;) {
            const auto now = clock_type::now();
            if (now >= next_marker) {
                const uint32_t colour = (k++ * 0x9e3779u) & 0xffffff;
                XSetForeground(d, gc, colour);
                XFillRectangle(d, root, gc, marker_x, marker_y, marker_side, marker_side);
                XSync(d, False);
                std::lock_guard g(lock_);
                painted_[colour] = clock_type::now();
                next_marker += marker_interval;
            }
            if (now >= next_move) {
                if (x + dx < 640 || x + dx > 1380) dx = -dx;
                x += dx;
                if (mover) XMoveWindow(d, mover, x, 640);
                XSync(d, False);
                next_move += move_interval;
            }
            std::this_thread::sleep_until(std::min(next_move, next_marker));
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }

    child scroller_, mover_;
    std::atomic<bool> ready_{false}, stop_{false};
    std::atomic<pid_t> tid_{0};
    std::mutex lock_;
    std::map<uint32_t, clock_type::time_point> painted_;
    std::thread thread_;
};

// What a viewer saw: frames, a latency sample for each new marker colour and
// the pauses between frames.
class viewer_record {
  public:
    explicit viewer_record(scene& s) : scene_(s) {}
    void on_frame(uint32_t marker_rgb, clock_type::time_point now) {
        frames_.fetch_add(1);
        std::lock_guard g(lock_);
        if (measuring_ && seen_frame_) {
            const double gap = ms_between(last_frame_, now);
            if (gap >= pause_ms) {
                ++pauses_;
                paused_ms_ += gap;
            }
        }
        seen_frame_ = true;
        last_frame_ = now;
        if (marker_rgb == last_marker_) return;
        last_marker_ = marker_rgb;
        clock_type::time_point painted;
        if (measuring_ && scene_.painted_at(marker_rgb, painted))
            latencies_.push_back(ms_between(painted, now));
    }
    uint64_t frames() const { return frames_.load(); }
    void measure(bool on) {
        std::lock_guard g(lock_);
        measuring_ = on;
    }
    std::vector<double> latencies() {
        std::lock_guard g(lock_);
        return latencies_;
    }
    // Pauses while measuring: how many, and their sum in ms.
    std::pair<uint64_t, double> pauses() {
        std::lock_guard g(lock_);
        return {pauses_, paused_ms_};
    }

  private:
    scene& scene_;
    std::atomic<uint64_t> frames_{0};
    std::mutex lock_;
    uint32_t last_marker_ = 0xffffffff;
    bool measuring_ = false;
    std::vector<double> latencies_;
    bool seen_frame_ = false;
    clock_type::time_point last_frame_;
    uint64_t pauses_ = 0;
    double paused_ms_ = 0;
};

// A process's resident memory from /proc/<pid>/status, in kB.
struct process_memory {
    long peak_kb = 0; // VmHWM
    long rss_kb = 0;  // VmRSS
    long threads = 0;
};

process_memory memory_of(pid_t pid) {
    process_memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        const auto value = [&line] { return std::atol(line.c_str() + line.find(':') + 1); };
        if (line.rfind("VmHWM:", 0) == 0) m.peak_kb = value();
        if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = value();
        if (line.rfind("Threads:", 0) == 0) m.threads = value();
    }
    return m;
}

// One path's figures over the measured window.
struct path_result {
    std::string name;
    double seconds = 0;
    uint64_t frames = 0, bytes = 0;
    double sharer_ms = 0, viewer_ms = 0, server_ms = 0;
    std::vector<double> latencies;
    uint64_t pauses = 0;
    double paused_ms = 0;
    process_memory viewer_memory; // at the end of the window
};

struct sample {
    clock_type::time_point at;
    uint64_t frames = 0, bytes = 0;
    double sharer_ms = 0, viewer_ms = 0, server_ms = 0;
};

// A viewer program in a process of its own, its frame reports read into a record.
class viewer_process {
  public:
    viewer_process(const char* program, uint16_t port, viewer_record& record) : record_(record) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        process_ = std::make_unique<child>(std::vector<std::string>{program, std::to_string(port)},
                                           fds[1]);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            frame_report r;
            while (read_report(fd, r)) {
                bytes_ = r.bytes;
                record_.on_frame(r.marker_rgb,
                                 clock_type::time_point(std::chrono::nanoseconds(r.at_ns)));
            }
            close(fd);
        });
    }
    ~viewer_process() {
        process_.reset(); // the pipe's last writer goes, so the reader sees its end
        if (reader_.joinable()) reader_.join();
    }
    viewer_process(const viewer_process&) = delete;
    viewer_process& operator=(const viewer_process&) = delete;

    pid_t pid() const { return process_ ? process_->pid() : -1; }
    uint64_t bytes() const { return bytes_.load(); }

  private:
    static bool read_report(int fd, frame_report& r) {
        auto* p = reinterpret_cast<char*>(&r);
        for (std::size_t got = 0; got < sizeof r;) {
            const ssize_t n = read(fd, p + got, sizeof r - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    viewer_record& record_;
    std::unique_ptr<child> process_;
    std::atomic<uint64_t> bytes_{0};
    std::thread reader_;
};

sample take(const viewer_process& v, pid_t sharer, const viewer_record& r, pid_t server) {
    sample s;
    s.at = clock_type::now();
    s.frames = r.frames();
    s.bytes = v.bytes();
    s.sharer_ms = bench_cpu::process_ms(sharer);
    s.viewer_ms = bench_cpu::process_ms(v.pid());
    s.server_ms = bench_cpu::process_ms(server);
    return s;
}

// Waits for the first frames, then measures for `seconds`.
path_result measure(const std::string& name, const viewer_process& v, pid_t sharer,
                    viewer_record& r, pid_t server, double scene_server_ms_per_ms, int seconds) {
    path_result out;
    out.name = name;
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (r.frames() < 5 && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (r.frames() < 5) {
        std::fprintf(stderr, "%s: no frames\n", name.c_str());
        return out;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r.measure(true);
    const sample a = take(v, sharer, r, server);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const sample b = take(v, sharer, r, server);
    out.viewer_memory = memory_of(v.pid());
    r.measure(false);
    out.seconds = ms_between(a.at, b.at) / 1000.0;
    out.frames = b.frames - a.frames;
    out.bytes = b.bytes - a.bytes;
    out.sharer_ms = b.sharer_ms - a.sharer_ms;
    out.viewer_ms = b.viewer_ms - a.viewer_ms;
    out.server_ms = b.server_ms - a.server_ms - scene_server_ms_per_ms * out.seconds * 1000.0;
    out.latencies = r.latencies();
    std::tie(out.pauses, out.paused_ms) = r.pauses();
    return out;
}

uint16_t read_port(const std::string& file) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        unsigned port = 0;
        if (in >> port && port) return static_cast<uint16_t>(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

path_result run_ours(scene& sc, pid_t server, double scene_rate, int seconds) {
    const std::string port_file = "/tmp/bench_screen_e2e_" + std::to_string(getpid()) + ".port";
    unlink(port_file.c_str());
    child sharer({SCREENRELAY_HOST, SCREENRELAY_SO, "--listen", "0", port_file, "--share",
                  "--seconds", std::to_string(seconds + 40)});
    const uint16_t port = read_port(port_file);
    unlink(port_file.c_str());
    if (!port) {
        std::fprintf(stderr, "sharing host did not listen\n");
        return {};
    }
    viewer_record record(sc);
    viewer_process viewer(VIEW_OURS, port, record);
    return measure("stand-in hosts", viewer, sharer.pid(), record, server, scene_rate, seconds);
}

path_result run_x11vnc(scene& sc, const std::string& display, pid_t server, double scene_rate,
                       int seconds) {
    uint16_t port = 0;
    {
        const int l = host::listen_loopback(0, &port);
        close(l);
    }
    child sharer({"x11vnc", "-display", display, "-rfbport", std::to_string(port), "-localhost",
                  "-nopw", "-forever", "-shared", "-quiet"});
    viewer_record record(sc);
    viewer_process viewer(VIEW_VNC, port, record);
    return measure("x11vnc, libvncclient", viewer, sharer.pid(), record, server, scene_rate,
                   seconds);
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void print(const path_result& r) {
    const double n = static_cast<double>(std::max<uint64_t>(r.frames, 1));
    std::printf("| %s | %.1f | %.0f | %.2f ms | %.2f ms | %.2f ms | %.0f / %.0f ms (%zu) |\n",
                r.name.c_str(), static_cast<double>(r.frames) / std::max(r.seconds, 1e-9),
                static_cast<double>(r.bytes) / n, r.sharer_ms / n, r.viewer_ms / n, r.server_ms / n,
                percentile(r.latencies, 0.5), percentile(r.latencies, 0.9), r.latencies.size());
}

void print_pauses(const path_result& r) {
    const double s = std::max(r.seconds, 1e-9);
    std::printf("| %s | %.1f | %.0f %% |\n", r.name.c_str(), static_cast<double>(r.pauses) / s,
                r.paused_ms / (s * 10.0));
}

void print_memory(const path_result& r) {
    std::printf("| %s | %.1f MB | %.1f MB | %ld |\n", r.name.c_str(),
                static_cast<double>(r.viewer_memory.peak_kb) / 1000.0,
                static_cast<double>(r.viewer_memory.rss_kb) / 1000.0, r.viewer_memory.threads);
}

} // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    signal(SIGPIPE, SIG_IGN);
    if (!tarq::startup(nullptr)) return 1;
    vask_linux_test::xvfb_server server(std::to_string(width) + "x" + std::to_string(height) +
                                        "x24");
    if (!server.started()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    vask_linux_test::display_env env(server.display());
    scene sc(server.display());
    // What the scene alone costs the X server, taken out of both paths.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double server0 = bench_cpu::process_ms(server.pid());
    const auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double scene_rate =
        (bench_cpu::process_ms(server.pid()) - server0) / ms_between(t0, clock_type::now());

    const path_result ours = run_ours(sc, server.pid(), scene_rate, seconds);
    const path_result vnc = run_x11vnc(sc, server.display(), server.pid(), scene_rate, seconds);
    std::printf("scene alone: X server %.1f ms CPU per s; %d s per path\n\n", scene_rate * 1000,
                seconds);
    std::printf("| path | frames/s | bytes/frame | sharing side CPU/frame | viewer CPU/frame "
                "| X server CPU/frame | latency median / p90 (samples) |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    print(ours);
    print(vnc);
    std::printf("\n| path | pauses of %.0f ms or more between frames, a second | share of the time "
                "in them |\n",
                pause_ms);
    std::printf("|---|---|---|\n");
    print_pauses(ours);
    print_pauses(vnc);
    std::printf("\n| path | viewer process peak (VmHWM) | viewer process RSS at the end (VmRSS) "
                "| its threads |\n");
    std::printf("|---|---|---|---|\n");
    print_memory(ours);
    print_memory(vnc);
    return ours.frames && vnc.frames ? 0 : 1;
}
