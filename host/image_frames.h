// The stand-in host's image frames: an in-memory picture that implements the
// host side of tarq_abi::image_frame_ifc, with the version it reports chosen
// at creation, so tests can drive a decoder as the host would.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/abi/image_frame.h"

namespace stand_in {

class memory_frame final : public tarq_abi::image_frame_ifc {
  public:
    // present_at_once: each presented callback is called inside present();
    // otherwise it is kept until present_pending().
    static tarq_abi::ref<memory_frame> create(tarq_abi::frame_size size, uint32_t version,
                                              bool present_at_once);

    void add_ref() override;
    void release() override;
    uint32_t version() override { return version_; }
    void close() override;
    void fill(const tarq_abi::Rect& rect, uint32_t colour) override;
    void write_pixels(const tarq_abi::Rect& rect, const void* source, int32_t stride) override;
    void copy_rect(const tarq_abi::Rect& target, const tarq_abi::Point& source) override;
    void copy_from(const tarq_abi::Rect& rect, tarq_abi::image_frame_ifc* other) override;
    tarq_abi::frame_size size() override { return size_; }
    void read_pixels(const tarq_abi::Rect& rect, void* target, int32_t stride) override;
    void set_flag(bool on) override;
    void set_cursor(const tarq_abi::frame_size& size, const tarq_abi::cursor_hotspot& hotspot,
                    const uint32_t* pixels) override;
    void present(tarq_abi::image_frame_presented* callback) override;
    void input_method_changed() override;

    // Called on the presenting thread before the host reports the frame presented.
    using present_hook = std::function<void(memory_frame&)>;
    void set_present_hook(present_hook hook);

    // Calls and drops the kept callbacks; returns how many there were.
    int present_pending();
    // Copies of the state, taken under the frame's lock.
    std::vector<uint32_t> pixels();
    uint32_t pixel(int32_t x, int32_t y);
    int presents() const { return presents_.load(); }
    int input_method_changes() const { return input_method_changes_.load(); }
    bool closed() const { return closed_.load(); }
    bool flag() const { return flag_.load(); }
    tarq_abi::frame_size cursor_size();

  private:
    memory_frame(tarq_abi::frame_size size, uint32_t version, bool present_at_once);
    ~memory_frame() = default;
    // False unless the rectangle lies inside the picture; the host refuses the rest.
    bool inside(const tarq_abi::Rect& rect) const;

    std::atomic<uint32_t> count_{0};
    const tarq_abi::frame_size size_;
    const uint32_t version_;
    const bool present_at_once_;
    std::mutex lock_;
    std::vector<uint32_t> pixels_;
    std::vector<tarq_abi::ref<tarq_abi::image_frame_presented>> pending_;
    present_hook hook_; // set before the frame is handed out
    tarq_abi::frame_size cursor_size_{};
    std::atomic<int> presents_{0};
    std::atomic<int> input_method_changes_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> flag_{false};
};

} // namespace stand_in
