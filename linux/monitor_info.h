// vask_linux::monitor_info: one monitor of the local desktop as the capture
// drivers see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/common/rect.h"

namespace vask_linux {

struct monitor_info {
    int32_t screen = 0; // Xinerama screen, X screen or Wayland record index
    vask::Rect rect;    // root-window (desktop) coordinates
    float scale = 1.0f;
    std::string name; // decimal screen
};

// Same count and, in order, the same name, screen, scale and rectangle.
bool same_monitors(const std::vector<monitor_info>& a, const std::vector<monitor_info>& b);

} // namespace vask_linux
