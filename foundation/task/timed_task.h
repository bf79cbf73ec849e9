// Timed tasks: units run at a tick of tarq::relative_time or periodically, on
// their executor, by one scheduler thread per process (or by the host's
// scheduler when the runtime table gives one). Ids are 64-bit, never reused;
// ids <= 0 are never valid.
#pragma once

#include <cstdint>

#include "foundation/base/mutex.h"
#include "foundation/task/executor.h"
#include "foundation/task/fut.h"

namespace tarq {

// Modes: once at the absolute tick `time`; every `time` ms, the first run
// `time` ms from now; every `time` ms, the first run at once. A period counts
// from the end of the previous run; late runs are not caught up. Periods are
// clamped like timeouts (negative 0, huge capped).
inline constexpr uint32_t timer_once_at = 0;
inline constexpr uint32_t timer_every = 1;
inline constexpr uint32_t timer_every_now = 2;

// A null executor post runs the unit on the scheduler thread. id may be null.
// On failure the unit stays the caller's.
void schedule_task_on(int64_t* id, int64_t time, uint32_t mode, const executor_pair& executor,
                      const exec_fn& unit);
void schedule_task_on_noid(int64_t time, uint32_t mode, const executor_pair& executor,
                           const exec_fn& unit);
// On the background executor (tarq::scheduler_pool) or on the scheduler thread.
void schedule_task(int64_t* id, int64_t time, uint32_t mode, bool on_background,
                   const exec_fn& unit);
// A waiting task is released at once; a running one after its run. Never waits.
void cancel_task(int64_t id);

// A pending future that gets the value 1 at the absolute tick due; a cancel
// before then fails it with a default tarq::exception.
void timer_future(fut<int>& out, int64_t due, int64_t* id);

// Guards the timer tables and the creation of the default thread pool.
rec_mutex& timer_lock();
// Runtime start-up: creates the timer lock.
void init_timer_lock();

// Whether the own scheduler thread exists (for tests of its lifetime).
bool scheduler_thread_running();

} // namespace tarq
