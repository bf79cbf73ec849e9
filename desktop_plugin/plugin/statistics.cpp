/*
 * Counts events in enum statistics. Each function looks its statistic up on the first call and
 * keeps the pointer in a static, so a manager installed later is not picked up.
 */
#include "desktop_plugin/plugin/statistics.h"

#include "flags/metrics/stats.h"

namespace desktop {

void record_desktop_event(int32_t value) {
    static tarq::metric::stats_ifc* const s =
        tarq::metric::define_enum(tarq::metric::get_manager(), "desktop.events", 2);
    s->add(value, 1);
}

void record_optimize_resolution(int32_t value) {
    static tarq::metric::stats_ifc* const s =
        tarq::metric::define_enum(tarq::metric::get_manager(), "optimize.resolution", 7);
    s->add(value, 1);
}

void record_monitor_shortcut(monitor_shortcut_flags& seen, int32_t kind) {
    // The range tests come first because seen[kind] may only be read for 0 to 5.
    if (kind < 0 || kind >= static_cast<int32_t>(seen.size()) || seen[kind]) return;
    seen[kind] = true;
    static tarq::metric::stats_ifc* const s =
        tarq::metric::define_enum(tarq::metric::get_manager(), "vask.monitor_shortcuts", 6);
    s->add(kind + 1, 1);
}

} // namespace desktop
