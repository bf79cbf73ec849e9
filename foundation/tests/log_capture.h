// Captures the log lines written while it lives (from any thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/log.h"

namespace tarq_test {

// Captures must not overlap: the filter is a plain function that finds its instance through one
// shared pointer, and the destructor sets that to null rather than back to an earlier capture.
class log_capture {
  public:
    log_capture() : previous_(tarq::get_log_filter()) {
        // The pointer is set before the filter is installed, so the first line filtered already
        // finds its capture. The destructor undoes the two in the same order, filter first.
        active() = this;
        tarq::set_log_filter(&capture);
    }
    ~log_capture() {
        tarq::set_log_filter(previous_);
        active() = nullptr;
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    bool has(const std::string& line) const {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& l : lines_)
            if (l == line) return true;
        return false;
    }
    // Returns a copy taken under the lock, so the caller can compare it while other threads go on
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }

  private:
    static std::atomic<log_capture*>& active() {
        static std::atomic<log_capture*> current{nullptr};
        return current;
    }
    static int32_t capture(const char* text, std::size_t n) {
        if (log_capture* c = active()) {
            std::lock_guard<std::mutex> g(c->mutex_);
            c->lines_.emplace_back(text, n);
        }
        return 0;
    }

    tarq::log_filter_fn previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace tarq_test
