/*
 * Reads the desktop through a temporary desktop_conf and shifts its monitors so that the bounds
 * start at (0, 0).
 */
#include "linux/get_monitors.h"

#include "foundation/log/log.h"
#include "linux/desktop_conf.h"

namespace vask_linux {

namespace {
constexpr tarq::log_ctx driver_log("linux_driver");
}

void get_monitors(std::vector<monitor_entry>& out) {
    TARQ_LOG(driver_log, "%1%", "get_monitors");
    out.clear();
    desktop_conf conf;
    conf.refresh();
    // The 64-bit subtraction cannot overflow: x 1920 with bounds at -1280 gives 3200.
    for (const monitor_info& m : conf.monitors)
        out.push_back(
            {m.name,
             {static_cast<int32_t>(int64_t{m.rect.x} - conf.bounds.x),
              static_cast<int32_t>(int64_t{m.rect.y} - conf.bounds.y), m.rect.w, m.rect.h}});
}

} // namespace vask_linux
