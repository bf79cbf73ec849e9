// Helpers shared by the codec tests: byte strings and a fake relative clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/common/stream/stream_out.h"
#include "foundation/abi/host_slots_internal.h"
#include "foundation/io/netbuf.h"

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
