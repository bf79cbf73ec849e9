// vask_linux::desktop_conf: the display configuration a capture driver keeps:
// its own X connection, the monitors (from the Wayland streamer's records,
// else Xinerama, else the X screens) and the bounds of the whole desktop.
// Used by the thread that owns its driver.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "codec/common/rect.h"
#include "linux/monitor_info.h"

typedef struct _XDisplay Display;

namespace vask_linux {

// A monitor record as the Wayland streamer delivers it; words 259 to 262 are
// the monitor's x, y, width and height.
constexpr std::size_t wayland_record_words = 519;
using wayland_record = std::array<uint32_t, wayland_record_words>;
constexpr std::size_t wayland_record_x = 259;

class desktop_conf {
  public:
    // Opens a connection to the default display; null (and logged) on failure.
    desktop_conf();
    ~desktop_conf();
    desktop_conf(const desktop_conf&) = delete;
    desktop_conf& operator=(const desktop_conf&) = delete;

    // Reads the monitors and bounds again.
    void refresh();

    Display* display = nullptr;
    int open_errno = 0; // why display is null
    vask::Rect bounds{0, 0, -1, -1};
    std::vector<monitor_info> monitors;
    // Written by the Wayland driver's sink on the streamer's thread; written
    // and read under the foundation's process-wide lock.
    std::vector<wayland_record> wayland_records;

  private:
    void refresh_x11();
};

} // namespace vask_linux
