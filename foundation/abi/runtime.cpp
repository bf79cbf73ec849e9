/*
 * Brings the runtime up once per process, with services taken from a host table or built in.
 * init() first copies the table's functions into host::slots, where modules such as the clock and
 * the process lock look them up on each call, and then sets up clocks, locks, buffers, random
 * numbers and threads in a fixed order. startup() wraps init() and turns an exception into false.
 * A table below version 16 is refused after one log line.
 */
#include "foundation/abi/runtime.h"

#include <csignal>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/base/random.h"
#include "foundation/io/netbuf.h"
#include "foundation/io/netbuf_imp_internal.h"
#include "foundation/log/crash.h"
#include "foundation/log/log.h"
#include "foundation/task/thread.h"
#include "foundation/task/timed_task.h"

namespace tarq {

namespace host {
slots_t slots;
}

namespace {

constexpr int32_t min_api_version = 16;
constexpr log_ctx init_log("tarq::init");
bool g_initialized = false;

// A null entry leaves the slot as it was, so a host may fill in just part of the table.
template <class T> void take(T& slot, T value) {
    if (value) slot = value;
}

// Copies each field whose version gate the table meets.
void copy_table(const rpt_api& t) {
    auto& s = host::slots;
    // The version says how far the table may be read. Version 7 passes the gates 0, 1, 4, 5, 6 and
    // 7, so schedule_task_v2 and the fields gated after it stay unread; a negative version copies
    // nothing.
    const int32_t v = t.version;
    if (v >= 0) {
        take(s.netbuf_table, t.netbuf_table);
        take(s.process_lock, t.process_lock);
        take(s.process_unlock, t.process_unlock);
        take(s.relative_time, t.relative_time);
        take(s.wall_time, t.wall_time);
        take(s.schedule_task, t.schedule_task);
        take(s.cancel_task, t.cancel_task);
        take(s.create_socket, t.create_socket);
        take(s.abort_hook, t.abort_hook);
        take(s.random, t.random);
        take(s.thread_error_count, t.thread_error_count);
    }
    if (v >= 1) take(s.install_crash_handler, t.install_crash_handler);
    if (v >= 4) take(s.create_socket_v2, t.create_socket_v2);
    if (v >= 5) take(s.create_socket_v3, t.create_socket_v3);
    if (v >= 6) take(s.post_crash_hook, t.post_crash_hook);
    if (v >= 7) take(s.schedule_task_on, t.schedule_task_on);
    if (v >= 8) {
        take(s.schedule_task_v2, t.schedule_task_v2);
        take(s.schedule_task_on_v2, t.schedule_task_on_v2);
    }
    if (v >= 15) take(s.wall_time_v2, t.wall_time_v2);
    if (v >= 16) take(s.log_writer, t.log_writer);
    if (v >= 20) take(s.scheduler_pool, t.scheduler_pool);
    if (v >= 21) take(s.log_flush, t.log_flush);
    if (v >= 23) take(s.file_access_hook_cell, t.file_access_hook_cell);
}

// An empty handler is not the same as SIG_IGN: ignoring SIGCHLD would let the kernel reap children
// itself, and waitpid() would lose their exit status.
void ignore_signal(int) {}

// The host log bridge: every finished line goes to the host's writer.
int32_t log_to_host_writer(const char* text, std::size_t length) {
    // The slot is called unchecked, so this filter may be set only once log_writer is filled,
    // which init() tests first.
    host::slots.log_writer(text, length);
    return 0;
}

} // namespace

void init(const rpt_api* table) {
    if (g_initialized) throw exception("tarq-rpt already initialized");
    // Set before any work is done, so a start that throws part-way cannot be tried again.
    g_initialized = true;

    if (table) {
        copy_table(*table);
        if (table->version >= 0 &&
            table->netbuf_table) // the first installation in the process wins
            netbuf_fn_table::install(*static_cast<const netbuf_fn_table*>(table->netbuf_table));
        // A version-16 table without a writer keeps the built-in log path.
        if (table->version >= min_api_version && host::slots.log_writer)
            set_log_filter(log_to_host_writer);
        // Here the slot keeps the result of one call, not the function itself.
        if (table->version >= 24 && table->get_registry)
            host::slots.registry = table->get_registry();
        if (table->version < min_api_version) {
            // The log dumper needs the clocks and the thread module, which the
            // steps below would set up; write this one line synchronously instead.
            clock_init();
            init_thread();
            TARQ_LOG(init_log, "invalid api provided (want=16, got=%1%)", table->version);
            log_flush();
            throw exception("tarq-rpt api missing");
        }
    }

    // The probe in clock_init() comes first because init_tarqlock() copies its result and
    // clock_state_init() picks its time source by it.
    clock_init();
    seed_c_random(true);
    init_tarqlock();
    netbuf_imp::install_builtin(); // takes effect only without a host table
    init_timer_lock();
    random_init();
    clock_state_init();
    init_thread();

    // Signal handling belongs to the whole process, so it is changed only when no host is present.
    // With SIGPIPE ignored, writing to a closed socket fails with EPIPE and does not end the
    // process.
    if (!table) {
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGCHLD, ignore_signal);
    }
    set_log_stderr_echo(false);
    crash_prepare(table != nullptr);
}

void enable_core_dumps() {
    if (auto install = host::slots.install_crash_handler) {
        install();
        return;
    }
    enable_core_dumps_fallback();
}

bool startup(const rpt_api* table) {
    try {
        init(table);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace tarq
