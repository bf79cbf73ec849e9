// Counting semaphore with a timed wait.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace tarq {

// Scoped lock over a plain (non-recursive) POSIX mutex; throws "slock".
class slock {
  public:
    explicit slock(pthread_mutex_t* m);
    ~slock();
    slock(const slock&) = delete;
    slock& operator=(const slock&) = delete;

  private:
    pthread_mutex_t* m_;
};

class semaphore {
  public:
    // The maximum is accepted and not enforced: the count has no upper bound.
    semaphore(uint32_t max_count, uint32_t initial_count);
    virtual ~semaphore();
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    virtual void wait();
    virtual void post();
    // True when a unit was taken within ms; a negative ms behaves as 0.
    virtual bool wait_for(int64_t ms);
    virtual bool wait_for_seconds(int64_t seconds);

  private:
    pthread_mutex_t m_;
    pthread_cond_t cond_;
    int64_t count_;
};

} // namespace tarq
