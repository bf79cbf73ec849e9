// vask_linux::linux_desktop_frame: the frame both Linux capture drivers fill.
// Two pixel buffers alternate: bit 0 of counter picks the current image, the
// other one holds the previous image for the tile comparison.
#pragma once

#include <cstdint>

#include "codec/desktop_driver.h"
#include "codec/frame_differ.h"
#include "codec/stream/mem_buf.h"

namespace vask_linux {

// The largest frame side the drivers capture: each buffer then takes about 1 GiB.
constexpr int32_t max_frame_side = 16384;

class linux_desktop_frame : public vask::desktop_frame {
  public:
    // A frame of rect's size; the whole frame counts as changed.
    linux_desktop_frame(const vask::Rect& rect, const vask::PixelFormat& format);

    const uint8_t* buffer(int32_t& stride) override;

    // Bytes between rows: width x 4.
    int32_t stride() const { return frame_size.w * 4; }
    uint8_t* current() { return buffers[counter & 1].data(); }
    uint8_t* next() { return buffers[(counter + 1) & 1].data(); }
    // Zeroes both buffers.
    void clear();
    // After the next buffer was filled: makes it current and puts the tiles
    // that differ from the previous image into the change tracker.
    void advance();
    // Takes a new monitor layout, each record selected where `selection`
    // meets it; sets monitors_changed when a record's rectangle or selected
    // byte, or their count, differs from the current layout.
    void set_monitors(vask::monitor_layout layout);

    // height + 32 rows of width x 4 bytes each.
    vask::mem_buf buffers[2];
    uint32_t counter = 0;
    vask::frame_differ differ;
};

} // namespace vask_linux
