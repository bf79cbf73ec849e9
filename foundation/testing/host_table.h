// A host runtime table for programs that start the runtime as a plug-in in a
// host process would: every field is given, each function or cell a fake of
// the test's own, so that a test can tell which fields the runtime took.
// Start the runtime with it only in a process of its own (a child or a probe).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "foundation/abi/runtime.h"
#include "foundation/io/netbuf_imp_internal.h"

namespace tarq_test {

namespace host_fakes {

inline std::recursive_mutex& process_mutex() {
    static std::recursive_mutex m;
    return m;
}
inline std::atomic<int>& written_lines() {
    static std::atomic<int> n{0};
    return n;
}
inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
inline int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
inline int make_socket(int domain, int type, int protocol, tarq::socket_create_fn,
                       tarq::socket_close_fn) {
    return ::socket(domain, type, protocol);
}
// Runs the unit on the posting thread.
inline void post_inline(void*, tarq::run_fn run, tarq::run_fn release, void* arg) {
    run(arg);
    release(arg);
}
inline void nothing() {}

inline uint32_t thread_errors = 0;
inline void (*post_crash_cell)() = nullptr;
inline tarq::file_access_hook access_hook_cell{nullptr};
inline int registry_object = 0;

} // namespace host_fakes

// Every field of a table of `version` set. The netbuf table is the built-in one,
// which the runtime would install anyway.
inline tarq::rpt_api host_table(int32_t version) {
    namespace f = host_fakes;
    tarq::rpt_api t{};
    t.version = version;
    t.process_lock = [] { f::process_mutex().lock(); };
    t.process_unlock = [] { f::process_mutex().unlock(); };
    t.netbuf_table = &netbuf_imp::builtin_table();
    t.relative_time = f::now_ms;
    t.wall_time = f::wall_ms;
    t.schedule_task = [](int64_t, uint32_t, uint8_t, tarq::run_fn, tarq::run_fn,
                         void*) -> uint64_t { return 0; };
    t.cancel_task = [](uint64_t) -> int64_t { return 0; };
    t.create_socket = f::make_socket;
    t.abort_hook = f::nothing;
    t.random = [] { return uint32_t{4}; };
    t.thread_error_count = &f::thread_errors;
    t.install_crash_handler = f::nothing;
    t.create_socket_v2 = f::make_socket;
    t.create_socket_v3 = f::make_socket;
    t.post_crash_hook = &f::post_crash_cell;
    t.schedule_task_on = [](int64_t, uint32_t, tarq::post_fn, void*, tarq::run_fn, tarq::run_fn,
                            void*) -> uint64_t { return 0; };
    t.schedule_task_v2 = [](uint64_t*, int64_t, uint32_t, uint8_t, tarq::run_fn, tarq::run_fn,
                            void*) {};
    t.schedule_task_on_v2 = [](uint64_t*, int64_t, uint32_t, tarq::post_fn, void*, tarq::run_fn,
                               tarq::run_fn, void*) {};
    t.wall_time_v2 = f::wall_ms;
    t.log_writer = [](const char*, std::size_t) { ++f::written_lines(); };
    t.scheduler_pool = [](tarq::post_fn* post, void** context) {
        *post = f::post_inline;
        *context = nullptr;
    };
    t.log_flush = f::nothing;
    t.file_access_hook_cell = &f::access_hook_cell;
    t.get_registry = []() -> void* { return &f::registry_object; };
    return t;
}

} // namespace tarq_test
