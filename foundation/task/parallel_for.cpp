#include "foundation/task/parallel_for.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "foundation/process/system_info.h"

namespace tarq {

namespace {

// Shared by the caller and the posted units. A unit that starts after every
// part was claimed touches only `next`, never `part`, whose owner may be gone.
struct parallel_job {
    const std::function<void(std::size_t)>* part;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::condition_variable all_finished;
    std::size_t finished = 0;   // under lock
    std::exception_ptr failure; // the first one, under lock

    void work() {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            std::exception_ptr failed;
            try {
                (*part)(i);
            } catch (...) {
                failed = std::current_exception();
            }
            std::lock_guard<std::mutex> g(lock);
            if (failed && !failure) failure = failed;
            if (++finished == count) all_finished.notify_all();
        }
    }
};

struct job_unit {
    static void run(void* arg) { (*static_cast<std::shared_ptr<parallel_job>*>(arg))->work(); }
    static void release(void* arg) { delete static_cast<std::shared_ptr<parallel_job>*>(arg); }
};

} // namespace

void parallel_for(const executor_pair& pool, std::size_t count, std::size_t width,
                  const std::function<void(std::size_t)>& part) {
    if (count == 0) return;
    auto job = std::make_shared<parallel_job>();
    job->part = &part;
    job->count = count;
    const std::size_t units = pool ? std::min(count, std::max<std::size_t>(width, 1)) - 1 : 0;
    for (std::size_t i = 0; i < units; ++i) {
        auto* held = new std::shared_ptr<parallel_job>(job);
        try {
            post(pool, {job_unit::run, job_unit::release, held});
        } catch (...) {
            delete held; // refused: the caller does the work
            break;
        }
    }
    job->work();
    std::unique_lock<std::mutex> g(job->lock);
    job->all_finished.wait(g, [&] { return job->finished == count; });
    if (job->failure) std::rethrow_exception(job->failure);
}

std::size_t parallel_width() {
    // Asked once: the count is read from a file on every call.
    static const std::size_t width = [] {
        // Under taskset or a cgroup's CPU set, more parts than CPUs only queue.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
            return static_cast<std::size_t>(CPU_COUNT(&allowed));
        const int cpus = get_cpu_count();
        return cpus > 0 ? static_cast<std::size_t>(cpus) : std::size_t{1};
    }();
    return width;
}

} // namespace tarq
