/*
 * Sets the plug-in up in the host: drivers and the input proxy factory first, then the monitors
 * callback, counters and session type, and the schema edits last. The factory is in place before
 * the session type is registered, so a session the host creates can rely on it.
 */
#include "desktop_plugin/plugin/plugin_init.h"

#include "codec/common/debug.h"
#include "desktop_plugin/input/create_input_proxy.h"
#include "desktop_plugin/plugin/basic_gui_actions.h"
#include "desktop_plugin/plugin/descriptor.h"
#include "desktop_plugin/plugin/object_counters.h"
#include "desktop_plugin/plugin/schema_edits.h"
#include "desktop_plugin/session/desktop_session.h"
#include "foundation/abi/plugin.h"
#include "foundation/log/log.h"
#include "linux/platform.h"

namespace desktop {

namespace {

constexpr tarq::log_ctx init_log("desktop::plugin_init");

using node_ref = tarq_abi::ref<plugin_abi::host_state_node>;

// Kept for the life of the process.
basic_gui_actions* g_actions = nullptr;

// The reference taken by add_ref is not given up here, which keeps the object alive for later
// callbacks. The node has to be set before subscribing, as the name is subscribed on that node.
void subscribe_gui_actions(plugin_abi::host_ifc* host) {
    auto* actions = new basic_gui_actions;
    actions->add_ref();
    g_actions = actions;
    const node_ref root = node_ref::adopt(host->root_state_node());
    const std::string desktop = "desktop";
    const node_ref node = node_ref::adopt(root->child(tarq_abi::string_ops(), &desktop));
    actions->set_node(node.get());
    actions->subscribe("monitors");
}

} // namespace

// A throw skips the remaining steps but does not undo the finished ones. It is logged and goes no
// further, so the entry point still reports success to the host.
void plugin_init() {
    plugin_abi::host_ifc* host = plugin::host();
    if (!host) return;
    try {
        vask_linux::install_drivers();
        vask::set_input_proxy_factory(vask_impl::create_input_proxy);
        subscribe_gui_actions(host);
        vask::init_debug_mask();
        register_object_counters();
        host->register_session_type("desktop", desktop_session::create, descriptor);
        const node_ref root = node_ref::adopt(host->root_state_node());
        // The sync stands between the registration, which hands over the descriptor, and the
        // edits, which work on the schema in the state tree.
        root->sync();
        edit_direct_keys_text(root.get());
        edit_view_quality(root.get());
    } catch (const tarq::exception& e) {
        TARQ_LOG(init_log, "set-up failed: %1%", e.what());
    } catch (...) {
        TARQ_LOG(init_log, "set-up failed");
    }
}

} // namespace desktop
