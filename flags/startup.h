// The flags-and-metrics steps of start-up, for the plug-in entry and the
// daemon:
//
//     flag::prepare_flags(module);              // before tarq::startup
//     tarq::startup(table);
//     flag::start_flags_and_metrics(host_metrics);
//
// tarq::init may already test a flag (the crash handler's header), and the
// first test binds every declared item, so the module and the stored values
// must be known before it runs.
#pragma once

namespace tarq::metric {
class stats_ifc_manager_2;
}

namespace flag {

class init_item_api;

// The flag module chosen by the plug-in entry (flag::choose_host_module), or
// null for the local registry, which then reads the stored flag values.
void prepare_flags(init_item_api* module);

// With the host's metrics manager (its "metrics_ifc"), that manager is
// installed first and the flag bootstrap follows; without one the bootstrap
// runs first and a local manager over a new shared region is installed after
// it.
void start_flags_and_metrics(tarq::metric::stats_ifc_manager_2* host_metrics);

} // namespace flag
