// The entry point the host calls once after loading the library.
#include "desktop_plugin/plugin/plugin_init.h"
#include "flags/startup.h"
#include "foundation/abi/plugin.h"
#include "foundation/abi/runtime.h"
#include "foundation/flag/item_api.h"
#include "foundation/flag/static_item.h"

namespace {

// Nothing thrown may reach the host: any failure is the result 1.
int32_t load(plugin_abi::host_ifc* host) {
    if (!host) return 1;
    plugin::set_host(host);
    auto* host_default = static_cast<flag::init_item_api*>(host->flag_api());
    auto* named =
        static_cast<flag::flag_api_ifc*>(tarq::query_host_interface(host, "tarq_flag_api"));
    flag::prepare_flags(flag::choose_host_module(host_default, named, "desktop"));
    if (!tarq::startup(static_cast<const tarq::rpt_api*>(host->runtime_table()))) return 1;
    flag::start_flags_and_metrics(static_cast<tarq::metric::stats_ifc_manager_2*>(
        tarq::query_host_interface(host, "metrics_ifc")));
    desktop::plugin_init();
    return 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t
load_plugin_v4(plugin_abi::host_ifc* host) {
    try {
        return load(host);
    } catch (...) {
        return 1;
    }
}
