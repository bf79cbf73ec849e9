#include "linux/linux_desktop_frame.h"

#include <algorithm>
#include <cstring>

namespace vask_linux {

namespace {

// Rows beyond the frame's height in each buffer.
constexpr std::size_t spare_rows = 32;

} // namespace

linux_desktop_frame::linux_desktop_frame(const vask::Rect& rect, const vask::PixelFormat& format,
                                         buffers make) {
    frame_size = {std::max(rect.w, 0), std::max(rect.h, 0)};
    pixel_format = format;
    if (make == buffers::made) make_buffers();
    add_changed(vask::Region(vask::Rect{0, 0, frame_size.w, frame_size.h}));
    differ.init(frame_size, pixel_format.bpp, static_cast<uint32_t>(stride()));
}

const uint8_t* linux_desktop_frame::buffer(int32_t& stride_out) {
    stride_out = stride();
    return current();
}

std::size_t linux_desktop_frame::buffer_bytes() const {
    return (static_cast<std::size_t>(frame_size.h) + spare_rows) *
           static_cast<std::size_t>(stride());
}

void linux_desktop_frame::make_buffers() {
    if (!deferred_) return;
    for (vask::mem_buf& b : owned_)
        b.reserve(buffer_bytes());
    deferred_ = false;
    // Always cleared, not only with the linux2 flag on: the first comparison
    // reads the previous buffer, and the first grab may send it, so it must
    // not be indeterminate memory.
    clear();
}

void linux_desktop_frame::clear() {
    // Buffers not made yet read as zeros once they are.
    if (deferred_ || buffer_bytes() == 0) return;
    for (uint32_t i = 0; i < 2; ++i)
        std::memset(buffer_at(i), 0, buffer_bytes());
}

void linux_desktop_frame::place_buffers(uint8_t* memory, std::shared_ptr<void> keeper) {
    // An owned buffer goes as soon as it is copied: both owned buffers and
    // both placed ones resident at once were the sharing process's peak.
    for (uint32_t i = 0; i < 2 && !deferred_; ++i) {
        std::memmove(memory + i * buffer_bytes(), buffer_at(i), buffer_bytes());
        if (!placed_) owned_[i].free();
    }
    placed_ = memory;
    deferred_ = false;
    keeper_ = std::move(keeper); // the previous memory, if placed, goes only now
    for (vask::mem_buf& b : owned_)
        b.free();
}

void linux_desktop_frame::set_monitors(vask::monitor_layout layout) {
    for (vask::monitor_record& r : layout.monitors) {
        const vask::Rect rect = r.rect; // the record is packed
        r.selected = selection.intersects_rect(rect);
    }
    bool differs = layout.monitors.size() != monitors.monitors.size();
    for (std::size_t i = 0; !differs && i < layout.monitors.size(); ++i) {
        const vask::Rect a = layout.monitors[i].rect, b = monitors.monitors[i].rect;
        differs = layout.monitors[i].selected != monitors.monitors[i].selected || a != b;
    }
    if (differs) monitors_changed = 1;
    monitors = std::move(layout);
}

void linux_desktop_frame::advance() {
    ++counter;
    differ.compare(current(), next());
    add_changed(differ.changed());
}

} // namespace vask_linux
