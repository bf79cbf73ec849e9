// vask_linux::linux_wayland_driver: captures a Wayland desktop through the
// outside streamer library, which delivers frames and monitor records to the
// driver's sink on its own threads and injects the pointer and keys. The
// driver's operations run on the encoder's thread; everything the sink
// writes is guarded by `lock`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/base/mutex.h"
#include "linux/linux_driver_base.h"
#include "linux/xdg_streamer.h"

namespace vask_linux {

class linux_wayland_driver : public linux_driver_base {
  public:
    // The streamer's way back into the driver. It outlives the driver when the
    // streamer keeps it; the driver detaches it under `mutex` before it goes,
    // and callbacks after that do nothing.
    class sink final : public XDG::IXDGStreamerSink {
      public:
        explicit sink(linux_wayland_driver* owner) : driver(owner) {}

        void on_frame(int32_t width, int32_t height, int32_t x, int32_t y, int32_t bytes_per_pixel,
                      const uint8_t* pixels) override;
        void on_monitors(const uint32_t* records, int32_t count) override;
        void on_cancelled() override;
        void on_log(const char* text) override;
        void add_ref() override;
        void release() override;

        // The driver's lock; it lives here so that a late callback can still take it.
        tarq::rec_mutex mutex;
        linux_wayland_driver* driver; // null once detached; guarded by mutex
        std::atomic<uint32_t> count{0};

      private:
        ~sink() = default;
    };

    // Loads the streamer; without one `streaming` is clear. What loading it
    // throws (the executable's path unreadable) passes.
    explicit linux_wayland_driver(const tarq::executor_pair& executor);
    ~linux_wayland_driver() override;

    // Starts streaming once; the name is ignored.
    void open_device(const std::string& monitor) override;
    bool get_info(vask::Rect& rect, vask::PixelFormat* format) override;
    // Ends streaming for good; frames that arrive later are dropped.
    void stop() override;
    void mouse_event(uint8_t buttons, const vask::Point& pos) override;
    // The viewer's clipboard is not taken on Wayland.
    void clipboard_event(const std::string&) override {}
    tarq::refc_obj<vask::desktop_frame> grab(uint32_t timeout_ms, const vask::Rect& area) override;
    void update_rgns() override {}
    void update_cursor() override {}
    vask::Point pointer_position() override;

    sink* stream_sink;
    XDG::IXDGStreamer* streamer = nullptr; // never deleted here; held
    tarq::rec_mutex& lock;

    // Guarded by lock:
    const uint8_t* frame_data = nullptr; // the streamer's pixels, not yet copied
    vask::Rect frame_rect{0, 0, -1, -1};
    bool device_opened = false;
    vask::Point last_abs{-1, -1};
    bool monitors_known = false;
    int32_t bytes_per_pixel = 0;
    std::vector<vask::Rect> stream_rects; // in the streamer's order
    int32_t stream_index = -1;            // -1: all monitors
    int32_t previous_index = INT32_MAX;   // the first grab applies the selection
    bool selection_pending = false;       // new monitors; the next grab applies them

    std::atomic<bool> streaming{true};
    std::atomic<bool> cancelled{false};

  private:
    // Stream index and the streamer calls it needs; -1 for all monitors.
    int32_t apply_selection();
    // stream_index when it names a stream, else -1.
    int32_t selected_stream() const;
    // Whether the pending frame can be copied into frame f.
    bool frame_fits(const linux_desktop_frame& f, const vask::Rect& area, int32_t index) const;
    void copy_frame(linux_desktop_frame& f) const;
    void release_streamer();
    static void main_loop(void* arg);
    static void main_loop_done(void* arg);
};

} // namespace vask_linux
