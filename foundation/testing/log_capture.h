// Captures the log lines ("context: message") written while it lives, from
// any thread. One capture at a time; the lines live in static storage, so a
// pool thread that took the filter just before the capture ended still
// writes into valid memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/log.h"

namespace tarq_test {

class log_capture {
  public:
    log_capture() : previous_(tarq::get_log_filter()) {
        {
            std::lock_guard<std::mutex> g(state().mutex);
            state().lines.clear();
            state().active = true;
        }
        tarq::set_log_filter(&capture);
    }
    ~log_capture() {
        tarq::set_log_filter(previous_);
        std::lock_guard<std::mutex> g(state().mutex);
        state().active = false;
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    bool has(const std::string& line) const {
        for (const std::string& l : lines())
            if (l == line) return true;
        return false;
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(state().mutex);
        return state().lines;
    }

  private:
    struct shared {
        std::mutex mutex;
        bool active = false;
        std::vector<std::string> lines;
    };
    static shared& state() {
        static shared s;
        return s;
    }
    static int32_t capture(const char* text, std::size_t n) {
        std::lock_guard<std::mutex> g(state().mutex);
        if (state().active) state().lines.emplace_back(text, n);
        return 0;
    }

    tarq::log_filter_fn previous_;
};

} // namespace tarq_test
