/*
 * Compares two monitor lists index by index, so the same monitors in another order count as
 * different and two empty lists as equal.
 */
#include "linux/monitor_info.h"

namespace vask_linux {

bool same_monitors(const std::vector<monitor_info>& a, const std::vector<monitor_info>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const monitor_info& x = a[i];
        const monitor_info& y = b[i];
        if (x.name != y.name || x.screen != y.screen || x.scale != y.scale || x.rect != y.rect)
            return false;
    }
    return true;
}

} // namespace vask_linux
