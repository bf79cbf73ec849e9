// The desktop plug-in's enum statistics, defined on first use through the
// current statistics manager.
#pragma once

#include <array>
#include <cstdint>

namespace desktop {

// "desktop.events": 1 a socket was built, 2 a restart request was refused.
void record_desktop_event(int32_t value);
// "optimize.resolution", values 1 to 7.
void record_optimize_resolution(int32_t value);

// The six monitor-shortcut kinds a socket has counted already.
using monitor_shortcut_flags = std::array<bool, 6>;

// Counts kind 0 to 5 once per set of flags into "vask.monitor_shortcuts"
// (value kind + 1); kind 6 and a kind seen before count nothing.
void record_monitor_shortcut(monitor_shortcut_flags& seen, int32_t kind);

} // namespace desktop
