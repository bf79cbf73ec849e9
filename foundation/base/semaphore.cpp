/*
 * Builds a counting semaphore from a POSIX mutex and condition variable: the count changes only
 * under the mutex, post raises it and signals, and waiters recheck it in a loop. Timed waits take
 * one of two paths, depending on whether the monotonic clock could be set on the condition
 * attributes. cond_attr settles that once for the process, so creation and waiting agree on the
 * clock.
 */
#include "foundation/base/semaphore.h"

#include <cerrno>
#include <limits>

#include "foundation/base/clock.h"
#include "foundation/base/exception.h"
#include "foundation/base/mutex.h"

namespace tarq {

namespace {

const pthread_condattr_t* cond_attr() {
    // Decided once, after start-up has probed the monotonic clock.
    static pthread_condattr_t attr;
    static const bool monotonic = [] {
        if (!monotonic_semaphores()) return false;
        if (pthread_condattr_init(&attr) != 0) return false;
        return pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0;
    }();
    // Null gives the condition variable default attributes, which means CLOCK_REALTIME deadlines.
    return monotonic ? &attr : nullptr;
}

} // namespace

slock::slock(pthread_mutex_t* m) : m_(m) {
    if (pthread_mutex_lock(m_) != 0) raise_error_in("slock");
}

slock::~slock() {
    pthread_mutex_unlock(m_);
}

semaphore::semaphore(uint32_t, uint32_t initial_count) : count_(initial_count) {
    if (pthread_mutex_init(&m_, nullptr) != 0) raise_error_in("semaphore");
    if (pthread_cond_init(&cond_, cond_attr()) != 0) {
        // A throwing constructor never reaches the destructor, so the mutex has to be destroyed
        // here.
        pthread_mutex_destroy(&m_);
        raise_error_in("semaphore");
    }
}

semaphore::~semaphore() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&m_);
}

void semaphore::wait() {
    slock l(&m_);
    // A wakeup can be spurious, or another thread may have taken the unit first, hence the loop.
    while (count_ <= 0)
        if (pthread_cond_wait(&cond_, &m_) != 0) raise_error_in("wait");
    --count_;
}

void semaphore::post() {
    slock l(&m_);
    ++count_;
    if (pthread_cond_signal(&cond_) != 0) raise_error_in("post");
}

bool semaphore::wait_for(int64_t ms) {
    ms = clamp_timeout_ms(ms);
    if (cond_attr()) {
        timespec deadline;
        // Fixed before locking, so time spent waiting for the mutex counts and repeated wakeups do
        // not extend the wait.
        monotonic_now(deadline);
        timespec_add_ms(deadline, ms);
        slock l(&m_);
        for (;;) {
            if (count_ > 0) {
                --count_;
                return true;
            }
            int r = pthread_cond_timedwait(&cond_, &m_, &deadline);
            if (r == ETIMEDOUT) return false;
            if (r != 0) raise_error_in("condm_");
        }
    }
    const int64_t deadline = relative_time() + ms;
    slock l(&m_);
    for (;;) {
        // Looking at the count before the clock lets a wait of 0 ms still take an available unit.
        if (count_ > 0) {
            --count_;
            return true;
        }
        const int64_t remaining = deadline - relative_time();
        if (remaining < 1) return false;
        timespec until;
        realtime_now(until);
        timespec_add_ms(until, remaining);
        int r = pthread_cond_timedwait(&cond_, &m_, &until);
        // A timeout only loops back: the count is checked once more, then the remaining time
        // decides.
        if (r != 0 && r != ETIMEDOUT) raise_error_in("cond_");
    }
}

bool semaphore::wait_for_seconds(int64_t seconds) {
    // Saturate rather than overflow; wait_for caps the result anyway.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000;
    if (seconds > limit) seconds = limit;
    if (seconds < 0) seconds = 0;
    return wait_for(seconds * 1000);
}

} // namespace tarq
