/*
 * Keeps a picture as a row-major array of 32-bit pixels and carries out drawing calls on it under
 * one lock. A rectangle that is not wholly inside the picture makes a drawing or reading call do
 * nothing, and no error is reported. Presenting counts the frame, runs the hook, then either
 * reports back at once or queues the callback for present_pending(). The hook and the callbacks
 * run with the lock free, so they can use the frame again.
 */
#include "host/image_frames.h"

#include <algorithm>
#include <cstring>

namespace stand_in {

using tarq_abi::Rect;

// A negative side counts as zero here, so -5 by 10 gives no pixels, though size_ keeps the -5. The
// sides are widened before multiplying: 50000 by 50000 is 2500000000, too much for an int32_t.
memory_frame::memory_frame(tarq_abi::frame_size size, uint32_t version, bool present_at_once)
    : size_(size), version_(version), present_at_once_(present_at_once),
      pixels_(static_cast<std::size_t>(std::max(size.w, 0)) *
              static_cast<std::size_t>(std::max(size.h, 0))) {}

tarq_abi::ref<memory_frame> memory_frame::create(tarq_abi::frame_size size, uint32_t version,
                                                 bool present_at_once) {
    return tarq_abi::ref<memory_frame>(new memory_frame(size, version, present_at_once));
}

void memory_frame::add_ref() {
    count_.fetch_add(1);
}

void memory_frame::release() {
    if (count_.fetch_sub(1) == 1) delete this;
}

// The 64-bit sums keep a far-off rectangle from wrapping: x 2147483647 with w 1 gives 2147483648,
// which is refused. An empty rectangle on the right or bottom edge passes.
bool memory_frame::inside(const Rect& r) const {
    return r.x >= 0 && r.y >= 0 && r.w >= 0 && r.h >= 0 && int64_t{r.x} + r.w <= size_.w &&
           int64_t{r.y} + r.h <= size_.h;
}

void memory_frame::close() {
    closed_ = true;
}

void memory_frame::fill(const Rect& r, uint32_t colour) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!inside(r)) return;
    for (int32_t y = 0; y < r.h; ++y)
        std::fill_n(pixels_.begin() + (static_cast<std::size_t>(r.y + y) * size_.w + r.x), r.w,
                    colour);
}

void memory_frame::write_pixels(const Rect& r, const void* source, int32_t stride) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!inside(r)) return;
    const auto* row = static_cast<const uint8_t*>(source);
    // stride counts bytes, so the source's rows may be longer than the w * 4 bytes taken from
    // each. In a picture 10 wide, a rectangle at x 2, y 3 has its second row start at pixel 42.
    for (int32_t y = 0; y < r.h; ++y, row += stride)
        std::memcpy(&pixels_[static_cast<std::size_t>(r.y + y) * size_.w + r.x], row,
                    static_cast<std::size_t>(r.w) * 4);
}

void memory_frame::copy_rect(const Rect& target, const tarq_abi::Point& source) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!inside(target) || !inside({source.x, source.y, target.w, target.h})) return;
    // The rows go through a copy because source and target may overlap: moving rows 0 to 2 down by
    // one directly would overwrite row 1 before it was read.
    std::vector<uint32_t> copy(static_cast<std::size_t>(target.w) * target.h);
    for (int32_t y = 0; y < target.h; ++y)
        std::memcpy(&copy[static_cast<std::size_t>(y) * target.w],
                    &pixels_[static_cast<std::size_t>(source.y + y) * size_.w + source.x],
                    static_cast<std::size_t>(target.w) * 4);
    for (int32_t y = 0; y < target.h; ++y)
        std::memcpy(&pixels_[static_cast<std::size_t>(target.y + y) * size_.w + target.x],
                    &copy[static_cast<std::size_t>(y) * target.w],
                    static_cast<std::size_t>(target.w) * 4);
}

void memory_frame::copy_from(const Rect& r, tarq_abi::image_frame_ifc* other) {
    if (!other || other == this || !inside(r)) return;
    std::vector<uint32_t> copy(static_cast<std::size_t>(r.w) * r.h);
    // The own lock is not held while the other frame is read, so two frames copying from each
    // other cannot deadlock.
    other->read_pixels(r, copy.data(), r.w * 4);
    write_pixels(r, copy.data(), r.w * 4);
}

void memory_frame::read_pixels(const Rect& r, void* target, int32_t stride) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!inside(r)) return;
    auto* row = static_cast<uint8_t*>(target);
    for (int32_t y = 0; y < r.h; ++y, row += stride)
        std::memcpy(row, &pixels_[static_cast<std::size_t>(r.y + y) * size_.w + r.x],
                    static_cast<std::size_t>(r.w) * 4);
}

void memory_frame::set_flag(bool on) {
    flag_ = on;
}

void memory_frame::set_cursor(const tarq_abi::frame_size& size, const tarq_abi::cursor_hotspot&,
                              const uint32_t*) {
    std::lock_guard<std::mutex> lock(lock_);
    cursor_size_ = size;
}

void memory_frame::set_present_hook(present_hook hook) {
    hook_ = std::move(hook);
}

void memory_frame::present(tarq_abi::image_frame_presented* callback) {
    presents_.fetch_add(1);
    if (hook_) hook_(*this);
    tarq_abi::ref<tarq_abi::image_frame_presented> held(callback);
    if (present_at_once_) {
        if (held) held->presented();
        return;
    }
    std::lock_guard<std::mutex> lock(lock_);
    pending_.push_back(std::move(held));
}

void memory_frame::input_method_changed() {
    input_method_changes_.fetch_add(1);
}

int memory_frame::present_pending() {
    std::vector<tarq_abi::ref<tarq_abi::image_frame_presented>> taken;
    {
        // The list is emptied before the calls, so a callback that presents again queues for the
        // next round and is not counted in this one.
        std::lock_guard<std::mutex> lock(lock_);
        taken.swap(pending_);
    }
    for (auto& callback : taken)
        if (callback) callback->presented();
    return static_cast<int>(taken.size());
}

std::vector<uint32_t> memory_frame::pixels() {
    std::lock_guard<std::mutex> lock(lock_);
    return pixels_;
}

uint32_t memory_frame::pixel(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(lock_);
    return pixels_.at(static_cast<std::size_t>(y) * size_.w + x);
}

tarq_abi::frame_size memory_frame::cursor_size() {
    std::lock_guard<std::mutex> lock(lock_);
    return cursor_size_;
}

} // namespace stand_in
