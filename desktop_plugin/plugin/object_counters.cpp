/*
 * Holds the live-object counts and gives the host their addresses instead of their values, so that
 * later changes are visible without another call. Objects change their count through members such
 * as the live_count in basic_gui_actions.
 */
#include "desktop_plugin/plugin/object_counters.h"

#include "foundation/abi/plugin.h"

namespace desktop {

std::atomic<uint32_t> restart_watcher_count{0};
std::atomic<uint32_t> socket_count{0};
std::atomic<uint32_t> socket_options_count{0};
std::atomic<uint32_t> session_count{0};
std::atomic<uint32_t> actions_count{0};
std::atomic<uint32_t> transport_count{0};
std::atomic<uint32_t> recorded_sink_count{0};
std::atomic<uint32_t> input_proxy_count{0};
std::atomic<uint32_t> native_object_count{0};

// Without a host nothing is registered, yet the counters go on counting, since they do not depend
// on the registration.
void register_object_counters() {
    plugin_abi::host_ifc* host = plugin::host();
    if (!host) return;
    const struct {
        const char* name;
        const std::atomic<uint32_t>& counter;
    } counters[] = {
        {"restart_enabled_changed_count", restart_watcher_count},
        {"desktop_socket_count", socket_count},
        {"desktop_socket_options_count", socket_options_count},
        {"desktop_session_count", session_count},
        {"desktop_actions_count", actions_count},
        {"desktop_vask_trans_count", transport_count},
        {"desktop_vask_sink_count", recorded_sink_count},
        {"vask_input_proxy_obj_count", input_proxy_count},
        {"vask_native_obj_count", native_object_count},
    };
    // The local array holds references, so the addresses passed on are those of the
    // namespace-scope counters and outlive this function.
    for (const auto& c : counters)
        host->register_counter(c.name, reinterpret_cast<const uint32_t*>(&c.counter));
}

} // namespace desktop
