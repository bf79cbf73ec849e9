// The plug-in's named object counters, registered with the host and kept
// current by constructors and destructors.
#pragma once

#include <atomic>
#include <cstdint>

namespace desktop {

// The host reads them as plain 32-bit counters.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Live input proxies ("vask_input_proxy_obj_count").
extern std::atomic<uint32_t> input_proxy_count;
// Live native codec objects ("vask_native_obj_count").
extern std::atomic<uint32_t> native_object_count;

} // namespace desktop
