// vask_linux::linux_x11_driver: captures the X server of the default display
// through its own connection, into a shared-memory image (MIT-SHM) or, when
// that is unavailable or fails, into an ordinary image refilled in place.
// What changed is found by comparing the frame's two buffers in tiles.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <memory>

#include "linux/linux_driver_base.h"

namespace vask_linux {

class linux_x11_driver : public linux_driver_base {
  public:
    explicit linux_x11_driver(const tarq::executor_pair& executor);
    ~linux_x11_driver() override;

    void open_device(const std::string& monitor) override;
    void stop() override;
    tarq::refc_obj<vask::desktop_frame> grab(uint32_t timeout_ms, const vask::Rect& area) override;
    void update_rgns() override;

    // Makes a shared-memory image of rect's size in a segment of at least
    // segment_bytes; 0 on success, -1 on failure.
    static int setup_shm(XShmSegmentInfo& segment, Display* display, const vask::Rect& rect,
                         XImage*& image, std::size_t segment_bytes = 0);

    XImage* image = nullptr;
    XShmSegmentInfo shm_info{};
    // Keeps the segment mapped in this process: for the image, and for a
    // frame whose buffers were placed in it, which may outlive the image.
    std::shared_ptr<void> shm_mapping;
    bool use_shm = false;
    // The part of capture_rect the image covers: capture_rect clipped to the
    // root window when the image was made.
    vask::Rect image_rect{0, 0, 0, 0};
    // The display's pixels are neither 32-bit 8:8:8 nor convertible.
    bool format_refused = false;

    // Whether the image's rows are the frame's rows, so that a grab can land
    // straight in the frame's next buffer: same format, rows and rectangle,
    // and no part of the capture area that must stay black.
    bool grabs_in_place(const linux_desktop_frame& f) const;

  private:
    // Reads the screen into the image, or with `into` into that memory laid
    // out as the image; false (logged) on failure.
    bool read_image(Window root, uint8_t* into);
    // Copies the image into the frame's next buffer.
    void copy_image(linux_desktop_frame& f);
    // True when the image's pixels are 32-bit 8:8:8 in host order, so rows are copied as they are.
    bool native_format() const;
    // X screen of the first monitor record; the default screen when there is
    // none or its number is not an X screen.
    int capture_screen() const;
};

} // namespace vask_linux
