#include "linux/monitor_info.h"

namespace vask_linux {

bool same_monitors(const std::vector<monitor_info>& a, const std::vector<monitor_info>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const monitor_info& x = a[i];
        const monitor_info& y = b[i];
        if (x.name != y.name || x.screen != y.screen || !(x.scale == y.scale) || x.rect.x != y.rect.x ||
            x.rect.y != y.rect.y || x.rect.w != y.rect.w || x.rect.h != y.rect.h)
            return false;
    }
    return true;
}

} // namespace vask_linux
