// Recursive mutex with scoped guards, and the process-wide lock.
#pragma once

#include <pthread.h>

#include "foundation/base/thread_annotations.h"

namespace tarq {

class TARQ_CAPABILITY("mutex") rec_mutex {
  public:
    rec_mutex();
    ~rec_mutex();
    rec_mutex(const rec_mutex&) = delete;
    rec_mutex& operator=(const rec_mutex&) = delete;

    void lock() TARQ_ACQUIRE();   // throws "lock"
    void unlock() TARQ_RELEASE(); // throws "unlock"
    pthread_mutex_t* native() { return &m_; }

  private:
    pthread_mutex_t m_;
};

class TARQ_SCOPED_CAPABILITY lock_guard {
  public:
    explicit lock_guard(rec_mutex& m) TARQ_ACQUIRE(m) : held_(&m) { m.lock(); }
    // The analysis cannot follow held_, which an early unlock() clears.
    ~lock_guard() TARQ_RELEASE() TARQ_NO_THREAD_SAFETY_ANALYSIS {
        if (held_) try {
                held_->unlock();
            } catch (...) {
                // Not logged: the log locks these mutexes itself. An unlock that fails has nothing
                // to undo.
            }
    }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

    // Releases early; a failure propagates and the guard keeps holding.
    void unlock() TARQ_RELEASE() TARQ_NO_THREAD_SAFETY_ANALYSIS {
        if (held_) {
            held_->unlock();
            held_ = nullptr;
        }
    }
    rec_mutex* held() const { return held_; }

  private:
    rec_mutex* held_;
};

// Releases a holding lock_guard's mutex for its own scope.
class unlock_guard {
  public:
    // Unchecked: the analysis does not know which guard's mutex m_ is.
    explicit unlock_guard(lock_guard& g) TARQ_NO_THREAD_SAFETY_ANALYSIS : m_(g.held()) {
        m_->unlock();
    }
    ~unlock_guard() TARQ_NO_THREAD_SAFETY_ANALYSIS {
        try {
            m_->lock();
        } catch (...) {
            // Not logged: the log locks these mutexes itself. A lock that fails leaves the guard
            // unheld.
        }
    }
    unlock_guard(const unlock_guard&) = delete;
    unlock_guard& operator=(const unlock_guard&) = delete;

  private:
    rec_mutex* m_;
};

// The process-wide recursive lock: the host's pair, else the runtime's own.
void process_lock();
void process_unlock();

class process_lock_guard {
  public:
    process_lock_guard() { process_lock(); }
    ~process_lock_guard() { process_unlock(); }
    process_lock_guard(const process_lock_guard&) = delete;
    process_lock_guard& operator=(const process_lock_guard&) = delete;
};

// Runtime start-up: semaphore clock choice and the own process lock.
void init_tarqlock();
// True when semaphores time their waits on CLOCK_MONOTONIC.
bool monotonic_semaphores();

} // namespace tarq
