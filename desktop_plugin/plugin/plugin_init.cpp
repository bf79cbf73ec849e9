#include "desktop_plugin/plugin/plugin_init.h"

#include "desktop_plugin/input/create_input_proxy.h"
#include "desktop_plugin/plugin/descriptor.h"
#include "desktop_plugin/plugin/object_counters.h"
#include "foundation/abi/plugin.h"
#include "foundation/log/log.h"
#include "linux/get_monitors.h"
#include "linux/platform.h"

namespace desktop {

std::atomic<uint32_t> input_proxy_count{0};
std::atomic<uint32_t> native_object_count{0};

namespace {

constexpr tarq::log_ctx init_log("desktop::plugin_init");

// Answers the plug-in-wide host requests; runs on the host's calling thread.
class plugin_callbacks final : public plugin::state_callback_proxy {
  public:
    plugin_callbacks() : plugin::state_callback_proxy(nullptr, nullptr) {}

    zarnjson::element handle(const std::string& name, const zarnjson::element&) override {
        zarnjson::element reply;
        if (name != "monitors") return reply;
        // The names in the order the monitor selection indexes them; null for none.
        std::vector<vask_linux::monitor_entry> monitors;
        vask_linux::get_monitors(monitors);
        for (const vask_linux::monitor_entry& m : monitors) {
            zarnjson::element item;
            item.make_string() = m.name;
            reply.make_array().push_back(std::move(item));
        }
        return reply;
    }
};

// The sessions themselves come with the desktop session; none is created yet.
plugin_abi::session_plugin_ifc* create_session(plugin_abi::host_session_ifc*) {
    return nullptr;
}

} // namespace

void plugin_init() {
    plugin_abi::host_ifc* host = plugin::host();
    if (!host) return;
    try {
        vask_linux::install_drivers();
        vask::set_input_proxy_factory(vask_impl::create_input_proxy);
        static plugin_callbacks* callbacks = [host] {
            auto* c = new plugin_callbacks;
            c->add_ref(); // lives for the process
            c->set_node(
                tarq_abi::ref<plugin_abi::host_state_node>::adopt(host->root_state_node()).get());
            c->subscribe("monitors");
            return c;
        }();
        (void)callbacks;
        host->register_counter("vask_input_proxy_obj_count",
                               reinterpret_cast<const uint32_t*>(&input_proxy_count));
        host->register_counter("vask_native_obj_count",
                               reinterpret_cast<const uint32_t*>(&native_object_count));
        host->register_session_type("desktop", create_session, descriptor);
    } catch (const tarq::exception& e) {
        TARQ_LOG(init_log, "set-up failed: %1%", e.what());
    } catch (...) {
        TARQ_LOG(init_log, "set-up failed");
    }
}

} // namespace desktop
