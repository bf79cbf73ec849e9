// tarq::thread: base of every worker thread. Threads are detached, have at
// most 2 MiB of stack, and may delete their own object when run() returns.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "foundation/base/semaphore.h"

namespace tarq {

class thread {
  public:
    // The name is "<name>:<number>", or empty when name is empty.
    thread(bool autodelete, const std::string& name, int32_t number);
    // Blocks until run() has returned when the thread was started.
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Starts the thread; throws "detach" when already started or when creation fails.
    void detach();
    // Returns once run() has returned; may be called any number of times.
    void join();

    const std::string& name() const { return name_; }
    bool started() const { return started_; }

  protected:
    virtual void run() = 0;

  private:
    static void* entry(void* self);

    std::string name_;
    semaphore running_{1, 1};
    bool autodelete_;
    bool started_ = false;
    pthread_t handle_{};
};

// Runtime start-up: start lock, error counter, shared thread attributes.
void init_thread();
// The number of failed thread starts so far.
uint32_t thread_error_count();
// The stack size every tarq::thread is created with.
std::size_t thread_stack_size();
// Defaults above 2 MiB become 2 MiB; smaller ones stay.
constexpr std::size_t cap_stack_size(std::size_t default_size) {
    constexpr std::size_t max_stack = 2 * 1024 * 1024;
    return default_size > max_stack ? max_stack : default_size;
}

pthread_t current_thread_id();
[[noreturn]] void crash_now();
[[noreturn]] void terminate_process(bool clean);

} // namespace tarq
