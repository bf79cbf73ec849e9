// The plug-in's named object counters, registered with the host and kept
// current by constructors and destructors.
#pragma once

#include <atomic>
#include <cstdint>

namespace desktop {

// The host reads them as plain 32-bit counters.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

extern std::atomic<uint32_t> restart_watcher_count; // "restart_enabled_changed_count"
extern std::atomic<uint32_t> socket_count;          // "desktop_socket_count"
extern std::atomic<uint32_t> socket_options_count;  // "desktop_socket_options_count"
extern std::atomic<uint32_t> session_count;         // "desktop_session_count"
extern std::atomic<uint32_t> actions_count;         // "desktop_actions_count"
extern std::atomic<uint32_t> transport_count;       // "desktop_vask_trans_count"
extern std::atomic<uint32_t> recorded_sink_count;   // "desktop_vask_sink_count"
extern std::atomic<uint32_t> input_proxy_count;     // "vask_input_proxy_obj_count"
extern std::atomic<uint32_t> native_object_count;   // "vask_native_obj_count"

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

// Registers the nine counters with the host in their fixed order.
void register_object_counters();

} // namespace desktop
