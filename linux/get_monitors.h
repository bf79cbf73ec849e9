// vask_linux::get_monitors: the monitors of the default display, relative to
// the top-left corner of the desktop.
#pragma once

#include <string>
#include <vector>

#include "codec/common/rect.h"

namespace vask_linux {

struct monitor_entry {
    std::string name;
    vask::Rect rect;
};

// Opens and closes a connection of its own on every call.
void get_monitors(std::vector<monitor_entry>& out);

} // namespace vask_linux
