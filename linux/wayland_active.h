// Whether this process runs on a Wayland desktop.
#pragma once

namespace vask_linux {

// WAYLAND_DISPLAY set and not empty; read once per process.
bool wayland_active();

} // namespace vask_linux
