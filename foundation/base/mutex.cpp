/*
 * Wraps a recursive pthread mutex and provides the process-wide lock, which is reached through the
 * host slots. init_tarqlock() must run after the clock probe, whose result it copies, and it
 * either installs a lock of its own or, in a host-only build, demands the host's. While the slots
 * are empty, process_lock() and process_unlock() do nothing.
 */
#include "foundation/base/mutex.h"

#include <cstdlib>

#include "foundation/abi/host_slots_internal.h"
#include "foundation/base/clock.h"
#include "foundation/base/exception.h"

namespace tarq {

namespace {

pthread_mutexattr_t* recursive_attr() {
    // Built on first use, so a rec_mutex constructed before main() also finds it ready.
    static pthread_mutexattr_t* attr = [] {
        static pthread_mutexattr_t a;
        if (pthread_mutexattr_init(&a) != 0 ||
            pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) != 0)
            std::abort();
        return &a;
    }();
    return attr;
}

bool g_monotonic_semaphores = false;

#ifndef TARQ_HOST_ONLY_SERVICES
rec_mutex* g_own_process_mutex = nullptr;

void own_process_lock() {
    g_own_process_mutex->lock();
}
void own_process_unlock() {
    g_own_process_mutex->unlock();
}
#endif

} // namespace

rec_mutex::rec_mutex() {
    if (pthread_mutex_init(&m_, recursive_attr()) != 0) raise_error_in("rec_mutex");
}

rec_mutex::~rec_mutex() {
    pthread_mutex_destroy(&m_);
}

void rec_mutex::lock() {
    if (pthread_mutex_lock(&m_) != 0) raise_error_in("lock");
}

void rec_mutex::unlock() {
    // Each lock() needs its own unlock() from the same thread; an unlock by another thread fails
    // and throws.
    if (pthread_mutex_unlock(&m_) != 0) raise_error_in("unlock");
}

void process_lock() {
    if (auto f = host::slots.process_lock) f();
}

void process_unlock() {
    if (auto f = host::slots.process_unlock) f();
}

void init_tarqlock() {
    g_monotonic_semaphores = monotonic_clock_usable();
#ifdef TARQ_HOST_ONLY_SERVICES
    // A plug-in that lives only inside the host shares the host's lock with
    // the host's other modules; a lock of its own would not exclude them.
    if (!host::slots.process_lock || !host::slots.process_unlock) raise_error_in("init_tarqlock");
#else
    // Both slots must be empty, since pairing a host function with one of ours would lock one
    // mutex and unlock another.
    if (!g_own_process_mutex && !host::slots.process_lock && !host::slots.process_unlock) {
        g_own_process_mutex = new rec_mutex;
        host::slots.process_lock = own_process_lock;
        host::slots.process_unlock = own_process_unlock;
    }
#endif
}

bool monotonic_semaphores() {
    return g_monotonic_semaphores;
}

} // namespace tarq
