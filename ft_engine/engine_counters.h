// The engine's object counter, registered with the host by the plug-in, and
// the member that keeps such a counter current.
#pragma once

#include <atomic>
#include <cstdint>

namespace ft {

// The host reads them as plain 32-bit counters.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

extern std::atomic<uint32_t> transfer_count; // "transfer_impl_count"

// A member that counts its owner alive: up on construction, down on destruction.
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

} // namespace ft
