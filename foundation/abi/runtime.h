// Start-up of the tarq runtime and the host runtime table tarq::rpt_api.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarq {

using run_fn = void (*)(void* arg);
using post_fn = void (*)(void* context, run_fn run, run_fn release, void* arg);
using socket_create_fn = int (*)(int domain, int type, int protocol);
using socket_close_fn = int (*)(int fd);

// The host's file-access hook cell: called before file-system operations with
// kind 0 read, 1 write/modify, 2 query, 3 attributes, 4 log file.
struct file_access_hook {
    void (*fn)(const char* path, std::size_t length, uint32_t kind);
};

#pragma pack(push, 1)
// Layout shared with the host: version, then 34 eight-byte fields.
struct rpt_api {
    int32_t version;
    void (*process_lock)();
    void (*process_unlock)();
    void* reserved_20;
    const void* netbuf_table;
    int64_t (*relative_time)();
    int64_t (*wall_time)();
    uint64_t (*schedule_task)(int64_t time, uint32_t mode, uint8_t on_pool, run_fn run,
                              run_fn release, void* arg);
    int64_t (*cancel_task)(uint64_t id);
    int (*create_socket)(int domain, int type, int protocol, socket_create_fn create,
                         socket_close_fn close);
    void* reserved_76;
    void* reserved_84;
    void (*abort_hook)();
    uint32_t (*random)();
    uint32_t* thread_error_count;
    void (*install_crash_handler)();
    void* reserved_124;
    int (*create_socket_v2)(int domain, int type, int protocol, socket_create_fn create,
                            socket_close_fn close);
    void* reserved_140;
    int (*create_socket_v3)(int domain, int type, int protocol, socket_create_fn create,
                            socket_close_fn close);
    void (**post_crash_hook)();
    uint64_t (*schedule_task_on)(int64_t time, uint32_t mode, post_fn post, void* context,
                                 run_fn run, run_fn release, void* arg);
    void (*schedule_task_v2)(uint64_t* id, int64_t time, uint32_t mode, uint8_t on_pool, run_fn run,
                             run_fn release, void* arg);
    void (*schedule_task_on_v2)(uint64_t* id, int64_t time, uint32_t mode, post_fn post,
                                void* context, run_fn run, run_fn release, void* arg);
    void* reserved_188;
    void* reserved_196;
    void* reserved_204;
    int64_t (*wall_time_v2)();
    void (*log_writer)(const char* text, std::size_t length);
    void* reserved_228;
    void (*scheduler_pool)(post_fn* post, void** context);
    void (*log_flush)();
    void* log_writer_v2;
    file_access_hook* file_access_hook_cell;
    void* (*get_registry)();
};
#pragma pack(pop)

static_assert(sizeof(rpt_api) == 276);
static_assert(offsetof(rpt_api, netbuf_table) == 28);
static_assert(offsetof(rpt_api, thread_error_count) == 108);
static_assert(offsetof(rpt_api, install_crash_handler) == 116);
static_assert(offsetof(rpt_api, create_socket_v3) == 148);
static_assert(offsetof(rpt_api, schedule_task_on_v2) == 180);
static_assert(offsetof(rpt_api, wall_time_v2) == 212);
static_assert(offsetof(rpt_api, log_writer) == 220);
static_assert(offsetof(rpt_api, scheduler_pool) == 236);
static_assert(offsetof(rpt_api, file_access_hook_cell) == 260);
static_assert(offsetof(rpt_api, get_registry) == 268);

// Starts the runtime from the host's table, or with built-in services when null.
// Throws tarq::exception on failure; a second call fails.
void init(const rpt_api* table);
// init() with every failure caught; true when the runtime runs.
bool startup(const rpt_api* table);
// Installs the crash handler (the host's or our own); without one, enables core dumps.
void enable_core_dumps();

} // namespace tarq
