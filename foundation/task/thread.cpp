#include "foundation/task/thread.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"
#include "foundation/log/log.h"

namespace tarq {

namespace {

constexpr log_ctx startup_log("thread startup");

rec_mutex* g_start_lock = nullptr;
uint32_t* g_error_count = nullptr;
pthread_attr_t g_attr;

} // namespace

void init_thread() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    g_start_lock = new rec_mutex;
    g_error_count =
        host::slots.thread_error_count ? host::slots.thread_error_count : new uint32_t(0);
    if (pthread_attr_init(&g_attr) != 0 ||
        pthread_attr_setdetachstate(&g_attr, PTHREAD_CREATE_DETACHED) != 0)
        raise_error_in("init_thread");
    std::size_t stack = 0;
    if (pthread_attr_getstacksize(&g_attr, &stack) == 0 && cap_stack_size(stack) != stack)
        pthread_attr_setstacksize(&g_attr, cap_stack_size(stack));
}

uint32_t thread_error_count() {
    return g_error_count ? *g_error_count : 0;
}

std::size_t thread_stack_size() {
    std::size_t stack = 0;
    pthread_attr_getstacksize(&g_attr, &stack);
    return stack;
}

thread::thread(bool autodelete, const std::string& name, int32_t number)
    : name_(name.empty() ? std::string() : name + ":" + std::to_string(number)),
      autodelete_(autodelete) {}

thread::~thread() {
    try {
        running_.wait();
    } catch (...) {
        // Not logged: the log's writer is a thread of this kind. A thread that cannot be awaited is
        // left to end alone.
    }
}

void thread::detach() {
    int r = 0;
    uint32_t errors = 0;
    {
        lock_guard g(*g_start_lock);
        if (started_) raise_error_in("detach");
        r = pthread_create(&handle_, &g_attr, &thread::entry, this);
        if (r == 0) {
            started_ = true;
            running_.wait();
            return;
        }
        errors = ++*g_error_count;
    }
    // Logged without the start lock: the first line of a process starts the
    // log dumper, whose thread takes that lock before it runs.
    TARQ_LOG(startup_log, "pthread_create failed: %1%", r);
    TARQ_LOG(startup_log, "error count: %1%", errors);
    raise_error_in("detach");
}

void thread::join() {
    running_.wait();
    running_.post();
}

void* thread::entry(void* self) {
    auto* t = static_cast<thread*>(self);
    {
        // detach() finishes its bookkeeping before run() may begin.
        lock_guard g(*g_start_lock);
    }
    t->run();
    // Read before opening the latch: an owner waiting on it may destroy the object at once.
    const bool autodelete = t->autodelete_;
    t->running_.post();
    if (autodelete) delete t;
    return nullptr;
}

pthread_t current_thread_id() {
    return pthread_self();
}

// The fault is the point: a SIGSEGV at address 0 that a crash handler reports.
__attribute__((no_sanitize("undefined"))) void crash_now() {
    if (auto hook = host::slots.abort_hook) hook();
    if (std::signal(SIGSEGV, SIG_DFL) == SIG_ERR) std::abort();
    volatile uintptr_t address = 0;
    *reinterpret_cast<volatile char*>(address) = 0;
    std::abort(); // not reached
}

void terminate_process(bool clean) {
    if (clean) std::exit(0);
    ::kill(::getpid(), SIGKILL);
    std::abort();
}

} // namespace tarq
