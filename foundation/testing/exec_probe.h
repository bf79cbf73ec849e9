// Test helpers: units that report what happened to them, and an executor that
// only records posts, so a test decides when each posted unit runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "foundation/base/semaphore.h"
#include "foundation/task/executor.h"

namespace tarq_test {

struct unit_arg {
    std::function<void()> body;
    std::atomic<int>* released;
};

inline void unit_run(void* a) {
    static_cast<unit_arg*>(a)->body();
}
inline void unit_release(void* a) {
    auto* u = static_cast<unit_arg*>(a);
    if (u->released) ++*u->released;
    delete u;
}

// A heap unit running body; its release counts into *released.
inline tarq::exec_fn unit(std::function<void()> body, std::atomic<int>* released = nullptr) {
    return {unit_run, unit_release, new unit_arg{std::move(body), released}};
}

class recording_executor {
  public:
    tarq::executor_pair pair() { return {post_entry, this}; }

    std::size_t total_posts() {
        std::lock_guard g(m_);
        return total_;
    }
    // Executes (or only releases) the oldest recorded unit; false when none.
    bool run_next() { return take_next(true); }
    bool drop_next() { return take_next(false); }
    void run_all() {
        while (run_next()) {
        }
    }

    std::atomic<int> failing_posts{0}; // this many next posts throw

  private:
    static void post_entry(void* self, tarq::run_fn run, tarq::run_fn release, void* arg) {
        auto* e = static_cast<recording_executor*>(self);
        if (e->failing_posts > 0) {
            --e->failing_posts;
            throw std::runtime_error("host post failed");
        }
        std::lock_guard g(e->m_);
        e->queue_.push_back({run, release, arg});
        ++e->total_;
    }
    bool take_next(bool execute) {
        tarq::exec_fn u;
        {
            std::lock_guard g(m_);
            if (queue_.empty()) return false;
            u = queue_.front();
            queue_.pop_front();
        }
        if (execute)
            u.execute();
        else
            u.drop();
        return true;
    }

    std::mutex m_;
    std::deque<tarq::exec_fn> queue_;
    std::size_t total_ = 0;
};

// Waits for n posts of a semaphore; false if one wait took longer than a
// generous limit (a hang, not a speed check).
inline bool wait_n(tarq::semaphore& s, int n) {
    constexpr int64_t hang_ms = 60000;
    for (int i = 0; i < n; ++i)
        if (!s.wait_for(hang_ms)) return false;
    return true;
}

} // namespace tarq_test
