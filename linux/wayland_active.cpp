/*
 * Reads the environment in a static initializer, which runs once even when threads race.
 */
#include "linux/wayland_active.h"

#include <cstdlib>

namespace vask_linux {

bool wayland_active() {
    static const bool active = [] {
        const char* value = std::getenv("WAYLAND_DISPLAY");
        return value && *value;
    }();
    return active;
}

} // namespace vask_linux
