// Process-wide service slots, filled once from the host runtime table at
// start-up and read without locking afterwards. A null slot selects the
// built-in implementation. Internal to the foundation (and to tests that fake
// a host service).
#pragma once

#include "foundation/abi/runtime.h"

namespace tarq::host {

struct slots_t {
    void (*process_lock)() = nullptr;
    void (*process_unlock)() = nullptr;
    const void* netbuf_table = nullptr;
    int64_t (*relative_time)() = nullptr;
    int64_t (*wall_time)() = nullptr;
    int64_t (*wall_time_v2)() = nullptr;
    decltype(rpt_api::schedule_task) schedule_task = nullptr;
    decltype(rpt_api::cancel_task) cancel_task = nullptr;
    decltype(rpt_api::create_socket) create_socket = nullptr;
    decltype(rpt_api::create_socket_v2) create_socket_v2 = nullptr;
    decltype(rpt_api::create_socket_v3) create_socket_v3 = nullptr;
    void (*abort_hook)() = nullptr;
    uint32_t (*random)() = nullptr;
    uint32_t* thread_error_count = nullptr;
    void (*install_crash_handler)() = nullptr;
    void (**post_crash_hook)() = nullptr;
    decltype(rpt_api::schedule_task_on) schedule_task_on = nullptr;
    decltype(rpt_api::schedule_task_v2) schedule_task_v2 = nullptr;
    decltype(rpt_api::schedule_task_on_v2) schedule_task_on_v2 = nullptr;
    void (*log_writer)(const char*, std::size_t) = nullptr;
    void (*scheduler_pool)(post_fn*, void**) = nullptr;
    void (*log_flush)() = nullptr;
    file_access_hook* file_access_hook_cell = nullptr;
    void* registry = nullptr;
};

extern slots_t slots;

} // namespace tarq::host
