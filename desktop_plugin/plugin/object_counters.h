// The plug-in's named object counters, registered with the host and kept
// current by constructors and destructors.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/live_count.h"

namespace desktop {

extern std::atomic<uint32_t> restart_watcher_count; // "restart_enabled_changed_count"
extern std::atomic<uint32_t> socket_count;          // "desktop_socket_count"
extern std::atomic<uint32_t> socket_options_count;  // "desktop_socket_options_count"
extern std::atomic<uint32_t> session_count;         // "desktop_session_count"
extern std::atomic<uint32_t> actions_count;         // "desktop_actions_count"
extern std::atomic<uint32_t> transport_count;       // "desktop_vask_trans_count"
extern std::atomic<uint32_t> recorded_sink_count;   // "desktop_vask_sink_count"
extern std::atomic<uint32_t> input_proxy_count;     // "vask_input_proxy_obj_count"
extern std::atomic<uint32_t> native_object_count;   // "vask_native_obj_count"

// Registers the nine counters with the host in their fixed order.
void register_object_counters();

} // namespace desktop
