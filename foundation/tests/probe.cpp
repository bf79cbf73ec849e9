// A child program for tests that need a process of its own.
//   tarq_probe log <file> <threads> <lines per thread> <cap>
//   tarq_probe crash segv|crash_now|uncaught|overflow   (crash handler installed)
//   tarq_probe flush   (started from a version-16 host table: exit 0 when log_flush
//                       returned without a log dumper and started no thread)
//   tarq_probe flood <file> <lines>   (stderr echo on; says "flooded" on stdout)
//   tarq_probe ipc-send <name> <server uid>   (prints the answer; 0 when answered)
//   tarq_probe ipc-bind <path>   (0 when a socket could be bound there)
//   tarq_probe threads <extra>   (posters while only <extra> more threads may start)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/abi/runtime.h"
#include "foundation/base/clock.h"
#include "foundation/ipc/ipc.h"
#include "foundation/log/crash.h"
#include "foundation/log/log.h"
#include "foundation/task/serial_executor.h"
#include "foundation/task/thread.h"
#include "foundation/task/thread_pool.h"
#include "foundation/task/timed_task.h"
#include "foundation/testing/exec_probe.h"
#include "foundation/testing/host_table.h"

namespace {

constexpr tarq::log_ctx probe_log("probe");

int log_mode(int argc, char** argv) {
    if (argc < 6) return 2;
    tarq::set_log_file(argv[2]);
    tarq::set_log_size_cap(std::strtoull(argv[5], nullptr, 10));
    const int threads = std::atoi(argv[3]);
    const int lines = std::atoi(argv[4]);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, lines] {
            for (int i = 0; i < lines; ++i)
                TARQ_LOG(probe_log, "thread %1% line %2% of the probe", t, i);
        });
    for (auto& w : workers)
        w.join();
    std::string controls = "controls";
    for (int c = 1; c < 0x20; ++c)
        controls += static_cast<char>(c);
    controls += "`\x80\xff";
    tarq::log_write_str(probe_log, 0, controls);
    for (int i = 0; i < 3; ++i)
        TARQ_LOG(probe_log, "repeated message");
    TARQ_LOG(probe_log, "last line");
    tarq::log_flush();
    return 0;
}

// Named functions so that the report's backtrace can be checked against them.
__attribute__((noinline, no_sanitize("undefined"), no_sanitize_address)) void probe_segv_here() {
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

__attribute__((noinline)) void probe_throw_here() {
    throw std::runtime_error("nobody catches this");
}

__attribute__((noinline)) int probe_recurse_here(int depth) {
    volatile char frame[4096]; // keeps the frames big and the recursion real
    frame[0] = static_cast<char>(depth);
    if (depth == 1 << 30) return 0; // never reached: the stack ends first
    return probe_recurse_here(depth + 1) + frame[0];
}

int crash_mode(const std::string& how) {
    tarq::enable_core_dumps(); // installs the handler, as the daemon does
    std::printf("%s\n", tarq::crash_id());
    std::fflush(stdout);
    if (how == "segv") probe_segv_here();
    if (how == "crash_now") tarq::crash_now();
    if (how == "uncaught") probe_throw_here();
    if (how == "overflow") return probe_recurse_here(0);
    return 3;
}

// Logs while the dumper is stuck on a standard error that nobody reads yet.
int flood_mode(const std::string& file, int lines) {
    tarq::set_log_file(file);
    tarq::set_log_stderr_echo(true);
    tarq::set_log_stderr_timestamps(false);
    for (int i = 0; i < lines; ++i)
        TARQ_LOG(probe_log, "flood line %1% of the probe", i);
    std::printf("flooded\n");
    std::fflush(stdout);
    tarq::log_flush();
    return 0;
}

int ipc_send_mode(const std::string& name, const std::string& server_uid) {
    std::string response;
    const bool ok =
        sendCommandEx(name, "from the probe", 0, &response,
                      static_cast<uid_t>(std::strtoul(server_uid.c_str(), nullptr, 10)));
    std::printf("%s\n", response.c_str());
    return ok ? 0 : 1;
}

int ipc_bind_mode(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return 2;
    std::memcpy(address.sun_path, path.data(), path.size());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (bound) ::unlink(path.c_str());
    ::close(fd);
    return bound ? 0 : 1;
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// A host without a log flush of its own (that field arrives with version 21)
// takes every line through its writer, so no log dumper ever starts.
int flush_mode() {
    const tarq::rpt_api table = tarq_test::host_table(16);
    if (!tarq::startup(&table)) return 2;
    TARQ_LOG(probe_log, "a line for the host");
    if (tarq_test::host_fakes::written_lines() == 0) return 3;
    const int before = thread_count();
    alarm(60); // a flush waiting for a dumper that does not exist never returns
    tarq::log_flush();
    alarm(0);
    return before > 0 && thread_count() == before ? 0 : 4;
}

// Posters to a pool, to a serial executor on it and to timers on it, in a
// process whose user may start only `extra` more threads. Nothing has been
// logged yet, so the first failed start also starts the log dumper. Every
// unit must be released exactly once.
int threads_mode(int extra) {
    constexpr int posters = 4;
    constexpr int units_per_poster = 300;
    constexpr int total = posters * units_per_poster * 3;
    constexpr auto hang_limit = std::chrono::seconds(30);
    std::atomic<int> ran{0}, released{0};
    std::atomic<bool> go{false};
    // Idle workers end at once, so thread starts keep failing and succeeding.
    tarq::thread_pool pool(64, 0);
    auto serial = std::make_unique<tarq::serial_executor>(pool.pair());
    std::vector<std::thread> workers;
    for (int p = 0; p < posters; ++p)
        workers.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            auto count = [&] { ++ran; };
            for (int i = 0; i < units_per_poster; ++i) {
                pool.post(tarq_test::unit(count, &released));
                serial->post(tarq_test::unit(count, &released));
                const tarq::exec_fn timed = tarq_test::unit(count, &released);
                try {
                    tarq::schedule_task_on(nullptr, tarq::relative_time() + 1, tarq::timer_once_at,
                                           pool.pair(), timed);
                } catch (...) {
                    timed.drop(); // not taken: still the caller's
                }
            }
        });
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0) return 3;
    limit.rlim_cur = static_cast<rlim_t>(thread_count() + extra);
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 3;
    go = true;
    for (auto& w : workers)
        w.join();
    serial.reset(); // units a refused drain left behind are released with it
    const auto give_up = std::chrono::steady_clock::now() + hang_limit;
    while (released < total && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("released %d of %d, ran %d, failed starts %u\n", released.load(), total, ran.load(),
                tarq::thread_error_count());
    std::fflush(stdout);
    return released == total ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "flush") return flush_mode();
    if (!tarq::startup(nullptr)) return 2;
    if (mode == "log") return log_mode(argc, argv);
    if (mode == "crash" && argc > 2) return crash_mode(argv[2]);
    if (mode == "flood" && argc > 3) return flood_mode(argv[2], std::atoi(argv[3]));
    if (mode == "ipc-send" && argc > 3) return ipc_send_mode(argv[2], argv[3]);
    if (mode == "ipc-bind" && argc > 2) return ipc_bind_mode(argv[2]);
    if (mode == "threads" && argc > 2) return threads_mode(std::atoi(argv[2]));
    return 2;
}
