// vask::driver_settings: the part of the encoder's settings a capture driver
// reads: the monitor, window or region selection, and the control switches
// it reports. Kept apart so that a settings change rebuilds only the encoder.
#pragma once

#include <cstdint>

namespace vask {

// "x=" x "&y=" y "&w=" w "&h=" h; all zero selects no region.
struct select_region_t {
    int16_t x = 0;
    int16_t y = 0;
    uint16_t w = 0;
    uint16_t h = 0;

    friend bool operator==(const select_region_t&, const select_region_t&) = default;
};

struct driver_settings {
    bool control_keyboard = false;
    bool control_mouse = false;
    bool control_clipboard = false;
    bool clipboard_notify = false;
    bool clipboard_accept = false;
    int32_t select_monitor = -1;
    uint64_t select_window = 0;
    select_region_t select_region;
};

} // namespace vask
