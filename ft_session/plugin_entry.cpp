// The entry point the host calls once after loading libfileferry.
#include "flags/metrics/stats.h"
#include "foundation/abi/plugin.h"
#include "foundation/abi/runtime.h"
#include "foundation/flag/item_api.h"
#include "foundation/flag/static_item.h"
#include "ft_session/plugin/register_plugin.h"

namespace {

constexpr const char* flag_module_name = "file_transfer";

// Nothing thrown may reach the host: any failure is the result 1.
int32_t load(plugin_abi::host_ifc* host) {
    if (!host) return 1;
    plugin::set_host(host);
    auto* host_default = static_cast<flag::init_item_api*>(host->flag_api());
    auto* named =
        static_cast<flag::flag_api_ifc*>(tarq::query_host_interface(host, "tarq_flag_api"));
    flag::set_module(flag::choose_host_module(host_default, named, flag_module_name));
    if (!tarq::startup(static_cast<const tarq::rpt_api*>(host->runtime_table()))) return 1;
    // No metrics region of our own: the host's manager or none. The flag
    // items bind to their module on first use.
    tarq::metric::set_manager(static_cast<tarq::metric::stats_ifc_manager_2*>(
        tarq::query_host_interface(host, "metrics_ifc")));
    ft::register_plugin();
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
