// Helpers shared by the codec tests: byte strings, captured log lines and a
// fake relative clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "codec/stream/stream_out.h"
#include "foundation/abi/host_slots_internal.h"
#include "foundation/io/netbuf.h"
#include "foundation/log/log.h"

namespace vask_test {

using bytes = std::vector<uint8_t>;

inline std::string as_string(const bytes& b) {
    return std::string(b.begin(), b.end());
}

inline bytes as_bytes(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// Everything written to a fresh netbuf stream, flushed.
template <class F> bytes written_by(F&& write, bool compact = false) {
    vask::stream_out_nb out;
    out.set_compact(compact);
    write(out);
    return as_bytes(out.take_buffer().to_string());
}

// Collects every log line while it lives; lines are "context: message".
class log_capture {
  public:
    log_capture() : old_(tarq::get_log_filter()) {
        lines().clear();
        tarq::set_log_filter(&filter);
    }
    ~log_capture() { tarq::set_log_filter(old_); }

    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(lock());
        return lines();
    }
    bool has(const std::string& line) {
        for (const std::string& l : taken())
            if (l == line) return true;
        return false;
    }

  private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static int32_t filter(const char* text, std::size_t length) {
        std::lock_guard<std::mutex> g(lock());
        lines().emplace_back(text, length);
        return 0;
    }
    tarq::log_filter_fn old_;
};

// Drives tarq::relative_time (and so vask::clock_ms) while it lives.
class fake_clock {
  public:
    explicit fake_clock(int64_t start = 1000000) : saved_(tarq::host::slots.relative_time) {
        now() = start;
        tarq::host::slots.relative_time = [] { return now().load(); };
    }
    ~fake_clock() { tarq::host::slots.relative_time = saved_; }

    void advance(int64_t ms) { now() += ms; }
    void set(int64_t ms) { now() = ms; }
    int64_t get() const { return now(); }

  private:
    static std::atomic<int64_t>& now() {
        static std::atomic<int64_t> t{0};
        return t;
    }
    int64_t (*saved_)();
};

} // namespace vask_test
