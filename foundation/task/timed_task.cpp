#include "foundation/task/timed_task.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/base/semaphore.h"
#include "foundation/log/log.h"
#include "foundation/task/scheduler_pool.h"
#include "foundation/task/thread.h"

namespace tarq {

namespace {

constexpr log_ctx timer_log("tarq::timer");

struct timer_record {
    int64_t time; // absolute due tick (once) or period
    uint32_t mode;
    executor_pair executor; // null post: runs on the scheduler thread
    exec_fn unit;
    bool running = false;   // taken from the due map and not finished
    bool cancelled = false; // a cancel came while running
    bool filed = false;     // in the due map under `due`
    int64_t due = 0;
};

// All of it under timer_lock(); never destroyed, since the detached
// scheduler thread may still be leaving while the process ends.
struct timer_tables {
    int64_t counter = 0;
    std::unordered_map<int64_t, timer_record> records;
    // (due tick, id): ordered by tick, ids of one tick in id order.
    std::set<std::pair<int64_t, int64_t>> due;
    bool running = false; // a scheduler thread exists
    semaphore wake{std::numeric_limits<int32_t>::max(), 0};
};

timer_tables& tables() {
    static timer_tables* t = new timer_tables;
    return *t;
}

int64_t tick_after(int64_t now, int64_t ms) {
    ms = clamp_timeout_ms(ms);
    return now > std::numeric_limits<int64_t>::max() - ms ? std::numeric_limits<int64_t>::max()
                                                          : now + ms;
}

// later - now for later > now, without signed overflow.
int64_t span(int64_t later, int64_t now) {
    const uint64_t d = static_cast<uint64_t>(later) - static_cast<uint64_t>(now);
    return d > static_cast<uint64_t>(max_timeout_ms) ? max_timeout_ms : static_cast<int64_t>(d);
}

class stask_thread : public thread {
  public:
    stask_thread() : thread(true, "", 0) {}

  protected:
    void run() override;
};

void start_scheduler(timer_tables& t) {
    auto* th = new stask_thread;
    try {
        th->detach();
    } catch (...) {
        delete th;
        throw;
    }
    t.running = true;
}

// Files the id under tick, starting a scheduler thread when none runs. The
// scheduler sleeps until the earliest tick, so only a new earliest wakes it.
void file_due(timer_tables& t, int64_t id, timer_record& r, int64_t tick) {
    if (!t.running) start_scheduler(t);
    r.due = tick;
    r.filed = true;
    // Two statements: the operands of == are unsequenced, and a begin() taken
    // before the insertion would miss a new earliest tick.
    const auto filed = t.due.emplace(tick, id).first;
    if (filed == t.due.begin()) t.wake.post();
}

// After a run (or a post its executor refused): a live periodic task is filed
// again one period after now; anything else ends and is released.
void after_run(int64_t id) {
    timer_tables& t = tables();
    exec_fn ended;
    bool release = false, refile_failed = false;
    {
        lock_guard g(timer_lock());
        auto it = t.records.find(id);
        if (it == t.records.end()) return;
        timer_record& r = it->second;
        if (!r.cancelled && r.mode != timer_once_at) {
            r.running = false;
            try {
                file_due(t, id, r, tick_after(relative_time(), r.time));
            } catch (...) {
                refile_failed = true; // stays unfiled; a cancel still releases it
            }
        } else {
            ended = r.unit;
            release = true;
            t.records.erase(it);
        }
    }
    if (refile_failed)
        TARQ_LOG(timer_log, "scheduler thread did not start; task %1% waits for a cancel", id);
    if (release) ended.drop();
}

void run_one(int64_t id, const exec_fn& unit) {
    if (unit.run) try {
            unit.run(unit.arg);
        } catch (...) {
            tarq::log_dropped("timed_task",
                              "a timed unit reports its own failures; the scheduler goes on");
        }
    after_run(id);
}

// A due task handed to its executor. A release without a run means the
// executor gave up on it: the bookkeeping of the run still has to happen.
struct posted_cell {
    int64_t id;
    exec_fn unit;
    bool ran = false;

    static void run(void* self) {
        auto* c = static_cast<posted_cell*>(self);
        c->ran = true;
        run_one(c->id, c->unit);
    }
    static void release(void* self) {
        std::unique_ptr<posted_cell> c(static_cast<posted_cell*>(self));
        if (!c->ran) after_run(c->id);
    }
};

struct due_entry {
    int64_t id;
    executor_pair executor;
    exec_fn unit;
};

void dispatch(const due_entry& e) {
    if (!e.executor.post) return run_one(e.id, e.unit);
    auto* cell = new posted_cell{e.id, e.unit};
    try {
        post(e.executor, {posted_cell::run, posted_cell::release, cell});
    } catch (...) {
        delete cell;
        after_run(e.id);
    }
}

void stask_thread::run() {
    timer_tables& t = tables();
    std::vector<due_entry> batch;
    for (;;) {
        int64_t sleep_ms = 0;
        {
            lock_guard g(timer_lock());
            if (t.due.empty()) {
                t.running = false;
                return;
            }
            const int64_t tick = t.due.begin()->first;
            const int64_t now = relative_time();
            if (now < tick) {
                sleep_ms = span(tick, now);
            } else {
                // One due tick per pass, its ids in id order.
                auto end = t.due.begin();
                for (; end != t.due.end() && end->first == tick; ++end) {
                    timer_record& r = t.records.at(end->second);
                    r.running = true;
                    r.filed = false;
                    batch.push_back({end->second, r.executor, r.unit});
                }
                t.due.erase(t.due.begin(), end);
            }
        }
        if (batch.empty()) {
            try {
                t.wake.wait_for(sleep_ms);
            } catch (...) {
                tarq::log_dropped("timed_task",
                                  "the scheduler that cannot sleep looks at its timers again");
            }
            continue;
        }
        for (const due_entry& e : batch)
            dispatch(e);
        batch.clear();
    }
}

// Unused in the host-only build, whose timed tasks are the host's.
[[maybe_unused]] void own_schedule(int64_t* id, int64_t time, uint32_t mode,
                                   const executor_pair& executor, const exec_fn& unit) {
    timer_tables& t = tables();
    lock_guard g(timer_lock());
    const int64_t new_id = ++t.counter;
    if (id) *id = new_id;
    const bool periodic = mode == timer_every || mode == timer_every_now;
    timer_record& r = t.records
                          .emplace(new_id, timer_record{periodic ? clamp_timeout_ms(time) : time,
                                                        mode, executor, unit})
                          .first->second;
    if (mode > timer_every_now) return; // kept, never run, until cancelled
    const int64_t tick = mode == timer_once_at ? time
                         : mode == timer_every ? tick_after(relative_time(), r.time)
                                               : 0;
    try {
        file_due(t, new_id, r, tick);
    } catch (...) {
        t.records.erase(new_id); // the unit stays the caller's
        throw;
    }
}

// True when the id is one of the own scheduler's.
bool own_cancel(int64_t id) {
    timer_tables& t = tables();
    exec_fn unit;
    {
        lock_guard g(timer_lock());
        auto it = t.records.find(id);
        if (it == t.records.end()) return false;
        timer_record& r = it->second;
        if (r.running) {
            r.cancelled = true; // the run under way ends it
            return true;
        }
        if (r.filed) t.due.erase({r.due, id});
        unit = r.unit;
        t.records.erase(it);
        if (t.due.empty()) t.wake.post(); // lets the scheduler thread end
    }
    unit.drop();
    return true;
}

void timer_fire(void* cell) {
    static_cast<fut<int>*>(cell)->set_value(1);
}

void timer_finish(void* cell) {
    std::unique_ptr<fut<int>> f(static_cast<fut<int>*>(cell));
    f->set_exception(exception()); // cancelled before its tick
}

} // namespace

rec_mutex& timer_lock() {
    static rec_mutex* m = new rec_mutex;
    return *m;
}

void init_timer_lock() {
    timer_lock();
}

bool scheduler_thread_running() {
    lock_guard g(timer_lock());
    return tables().running;
}

void schedule_task_on(int64_t* id, int64_t time, uint32_t mode, const executor_pair& executor,
                      const exec_fn& unit) {
    if (auto host_v2 = host::slots.schedule_task_on_v2)
        return host_v2(reinterpret_cast<uint64_t*>(id), time, mode, executor.post, executor.context,
                       unit.run, unit.release, unit.arg);
    if (auto host_v1 = host::slots.schedule_task_on) {
        const uint64_t h =
            host_v1(time, mode, executor.post, executor.context, unit.run, unit.release, unit.arg);
        if (id) *id = static_cast<int64_t>(h);
        return;
    }
#ifdef TARQ_HOST_ONLY_SERVICES
    raise_error_in("schedule_task_on");
#else
    own_schedule(id, time, mode, executor, unit);
#endif
}

void schedule_task_on_noid(int64_t time, uint32_t mode, const executor_pair& executor,
                           const exec_fn& unit) {
    schedule_task_on(nullptr, time, mode, executor, unit);
}

void schedule_task(int64_t* id, int64_t time, uint32_t mode, bool on_background,
                   const exec_fn& unit) {
    if (auto host_v2 = host::slots.schedule_task_v2)
        return host_v2(reinterpret_cast<uint64_t*>(id), time, mode, on_background, unit.run,
                       unit.release, unit.arg);
    if (auto host_v1 = host::slots.schedule_task) {
        const uint64_t h = host_v1(time, mode, on_background, unit.run, unit.release, unit.arg);
        if (id) *id = static_cast<int64_t>(h);
        return;
    }
#ifdef TARQ_HOST_ONLY_SERVICES
    raise_error_in("schedule_task");
#else
    schedule_task_on(id, time, mode, on_background ? scheduler_pool() : executor_pair{}, unit);
#endif
}

void cancel_task(int64_t id) {
    if (id <= 0) return;
    // Own ids cancel here even when the host has a cancel of its own: the
    // host never saw them.
    if (own_cancel(id)) return;
    if (auto host_cancel = host::slots.cancel_task) host_cancel(static_cast<uint64_t>(id));
}

void timer_future(fut<int>& out, int64_t due, int64_t* id) {
    out = fut<int>();
    auto* cell = new fut<int>(out);
    try {
        schedule_task(id, due, timer_once_at, false, {timer_fire, timer_finish, cell});
    } catch (...) {
        delete cell;
        throw;
    }
}

} // namespace tarq
