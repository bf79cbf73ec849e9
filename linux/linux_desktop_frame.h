// vask_linux::linux_desktop_frame: the frame both Linux capture drivers fill.
// Two pixel buffers alternate: bit 0 of counter picks the current image, the
// other one holds the previous image for the tile comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/common/frame_differ.h"
#include "codec/common/stream/mem_buf.h"
#include "codec/server/desktop_driver.h"

namespace vask_linux {

// The largest frame side the drivers capture: each buffer then takes about 1 GiB.
constexpr int32_t max_frame_side = 16384;

class linux_desktop_frame : public vask::desktop_frame {
  public:
    // Whether a new frame makes its buffers at once or leaves them to
    // place_buffers or make_buffers, so that a frame whose buffers go to
    // shared memory never holds owned ones as well.
    enum class buffers { made, deferred };

    // A frame of rect's size; the whole frame counts as changed. Its
    // buffers read as zeros once made.
    linux_desktop_frame(const vask::Rect& rect, const vask::PixelFormat& format,
                        buffers make = buffers::made);

    const uint8_t* buffer(int32_t& stride) override;

    // Bytes between rows: width x 4.
    int32_t stride() const { return frame_size.w * 4; }
    // Bytes of each buffer: height + 32 rows.
    std::size_t buffer_bytes() const;
    uint8_t* current() { return buffer_at(counter & 1); }
    uint8_t* next() { return buffer_at((counter + 1) & 1); }
    // Moves both buffers, pixels kept, into `memory`: 2 x buffer_bytes(),
    // the second buffer right after the first. `keeper` keeps the memory
    // mapped while the frame uses it, so a capture source may write the next
    // image straight into the frame and outlive it or be outlived by it.
    // Buffers not made yet are not copied: `memory` must then read as zeros,
    // as a new segment does.
    void place_buffers(uint8_t* memory, std::shared_ptr<void> keeper);
    // Makes owned, cleared buffers for a frame that has none yet.
    void make_buffers();
    // What keeps placed buffers mapped; null while the frame owns them.
    const std::shared_ptr<void>& buffer_keeper() const { return keeper_; }
    // Zeroes both buffers.
    void clear();
    // After the next buffer was filled: makes it current and puts the tiles
    // that differ from the previous image into the change tracker.
    void advance();
    // Takes a new monitor layout, each record selected where `selection`
    // meets it; sets monitors_changed when a record's rectangle or selected
    // byte, or their count, differs from the current layout.
    void set_monitors(vask::monitor_layout layout);

    uint32_t counter = 0;
    vask::frame_differ differ;

  private:
    uint8_t* buffer_at(uint32_t i) {
        return placed_ ? placed_ + i * buffer_bytes() : owned_[i].data();
    }

    vask::mem_buf owned_[2];
    uint8_t* placed_ = nullptr;
    bool deferred_ = true; // no buffers yet, neither owned nor placed
    std::shared_ptr<void> keeper_;
};

} // namespace vask_linux
