// tarq::live_count: a member that counts its owner alive in one of the
// plug-in's object counters, which the host reads as plain 32-bit numbers.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarq {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Up on construction, down on destruction.
class live_count {
  public:
    explicit live_count(std::atomic<uint32_t>& counter) : counter_(counter) {
        counter_.fetch_add(1);
    }
    ~live_count() { counter_.fetch_sub(1); }
    live_count(const live_count&) = delete;
    live_count& operator=(const live_count&) = delete;

  private:
    std::atomic<uint32_t>& counter_;
};

} // namespace tarq
