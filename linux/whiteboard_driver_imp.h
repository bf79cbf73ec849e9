// vask_linux::whiteboard_driver_imp: the whiteboard on the shared X display,
// an override-redirect overlay through which the pointer reaches the
// windows below. Two kinds of window: a transparent ARGB window drawn with
// Xlib and XRender (only while a compositing manager runs), and the legacy
// solid-colour window cut to the drawn pixels by a shape mask.
//
// Every use of the X connection runs on the driver's serial queue; the
// model's drawing calls only queue draw operations, which the queue replays
// at each 50 ms timer tick. The model itself is serialised by a lock of its
// own, so the encoder's thread and the timer may both call it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

#include <atomic>
#include <optional>
#include <vector>

#include "foundation/base/mutex.h"
#include "foundation/task/serial_executor.h"
#include "linux/whiteboard_driver_common.h"
#include "linux/whiteboard_pointer_image.h"

namespace vask_linux {

class whiteboard_driver_imp : public vask::whiteboard_driver_common {
  public:
    // Throws tarq::exception when the display cannot be opened.
    explicit whiteboard_driver_imp(bool local);
    ~whiteboard_driver_imp() override;

    void set_pointer(const tarq::refc_obj<vask::whiteboard_pointer>& pointer) override;
    void location(const vask::Rect& rect) override;
    void set_local_tool(uint8_t buttons) override;
    void pointer_event(uint8_t buttons, const vask::Point& point) override;
    void set_timeout(int32_t seconds) override;
    // Cancels the timer.
    void stop() override;

    tarq::executor_pair queue() { return queue_.pair(); }

  protected:
    void prepare() override {}
    void finalize() override {}
    void clear() override;
    void pointer(const vask::Point& point) override;
    void line(const vask::Point& from, const vask::Point& to) override;
    void hide() override;
    void show() override;
    void start_timer() override;

  private:
    struct draw_op {
        enum kind_t : uint32_t { clear = 0, line = 1, pointer = 2 } kind;
        int32_t a, b, c, d;
    };

    void queue_op(const draw_op& op);
    void tick();
    void show_impl();
    void hide_impl();
    void replay();
    void set_pointer_impl(std::string path);
    void location_impl(vask::Rect rect);

    bool compositor_running();
    void create_window(const vask::Rect& rect);
    void destroy_window();
    void clear_impl();
    void line_impl(const draw_op& op);
    void pointer_impl(const draw_op& op);
    void cross(Drawable target, GC gc, int32_t x, int32_t y);
    bool ensure_pointer_picture();
    void free_pointer_picture();
    void drop_events();
    bool drawable(const char* what);

    Display* display_ = nullptr;
    Window window_ = 0;
    vask::Rect screen_{0, 0, 0, 0};
    GC gc_ = nullptr;
    GC mask_gc_ = nullptr;
    Pixmap mask_ = 0;
    Colormap colormap_ = 0;
    bool visible_ = false;
    bool mapped_ = false;
    bool window_argb_ = false; // the kind of the window that exists
    unsigned long colour_ = 0;
    int64_t timer_id_ = 0;
    std::atomic<bool> rendering_{false};
    tarq::serial_executor queue_;
    tarq::rec_mutex op_lock_;
    tarq::rec_mutex model_lock_;
    XVisualInfo visual_info_{};
    bool use_argb_ = true;
    std::optional<pointer_pixels> pointer_image_;
    Pixmap pointer_pixmap_ = 0;
    Picture pointer_picture_ = 0;
    vask::Rect viewer_rect_{-1, -1, -1, -1};
    std::vector<draw_op> ops_; // oldest first
};

} // namespace vask_linux
