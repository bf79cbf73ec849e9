// CPU time of single threads and of whole processes for the screen
// benchmarks. Other processes are read from the scheduler's nanosecond
// account (/proc/PID/task/TID/schedstat) rather than the tick-counted
// /proc/PID/stat, whose 10 ms ticks swamp per-frame figures.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace bench_cpu {

// User + system time of the calling thread, in ms.
inline double this_thread_ms() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Time on the CPU of one thread of a process, in ms; 0 once it is gone.
inline double task_ms(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                     "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return static_cast<double>(ns) / 1e6;
}

// Every live thread of a process with its time on the CPU, in ms.
inline std::map<pid_t, double> tasks_ms(pid_t pid) {
    std::map<pid_t, double> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid > 0) out[tid] = task_ms(pid, tid);
    }
    closedir(d);
    return out;
}

// All threads of a process together, in ms (threads that ended are not counted).
inline double process_ms(pid_t pid) {
    double sum = 0;
    for (const auto& [tid, ms] : tasks_ms(pid))
        sum += ms;
    return sum;
}

// Per thread, what a later sample adds to an earlier one (threads new since count whole).
inline std::map<pid_t, double> tasks_delta(const std::map<pid_t, double>& before,
                                           const std::map<pid_t, double>& after) {
    std::map<pid_t, double> out;
    for (const auto& [tid, ms] : after) {
        const auto it = before.find(tid);
        out[tid] = ms - (it == before.end() ? 0.0 : it->second);
    }
    return out;
}

} // namespace bench_cpu
