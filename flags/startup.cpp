/*
 * Runs the start-up steps for flags and metrics in an order that decides which metrics manager is
 * current while the flags are bound.
 */
#include "flags/startup.h"

#include "flags/metrics/manager_implementation.h"
#include "flags/reg_storage.h"
#include "foundation/flag/static_item.h"

namespace flag {

void prepare_flags(init_item_api* module) {
    // Both calls only take effect if made before the bootstrap binds the flags.
    set_module(module);
    use_stored_values();
}

void start_flags_and_metrics(tarq::metric::stats_ifc_manager_2* host_metrics) {
    if (host_metrics) {
        tarq::metric::set_manager(host_metrics);
        bootstrap_api();
        return;
    }
    bootstrap_api();
    // Lives until the process ends.
    tarq::metric::set_manager(new tarq::metric::manager_implementation);
}

} // namespace flag
