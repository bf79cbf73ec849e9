// vask_linux::linux_driver_base: what the X11 and Wayland capture drivers
// share: the display configuration, the selected monitor and capture
// rectangle, the current frame, pointer injection through XTest, the local
// pointer and its activity, the cursor shape from XFixes, and the keyboard
// handler and clipboard driver they forward to. Used only on the encoder's
// executor thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/common/clipboard_driver.h"
#include "codec/server/desktop_driver.h"
#include "foundation/base/refcount.h"
#include "foundation/task/executor.h"
#include "linux/desktop_conf.h"
#include "linux/linux_desktop_frame.h"

namespace vask_linux {

class linux_keyboard_handler;

class linux_driver_base : public vask::desktop_driver {
  public:
    // Opens the configuration's connection and makes the keyboard handler
    // and the clipboard driver; what the clipboard factory throws passes.
    explicit linux_driver_base(const tarq::executor_pair& executor);
    // Releases buttons the viewer still holds.
    ~linux_driver_base() override;

    bool get_info(vask::Rect& rect, vask::PixelFormat* format) override;
    // Buttons: RFB mask, bits 0-4 are buttons 1-5; pos relative to capture_rect.
    void mouse_event(uint8_t buttons, const vask::Point& pos) override;
    void key_event(bool down, uint16_t kind, uint32_t key) override;
    void clipboard_event(const std::string& text) override;
    void update(const vask::driver_settings& settings) override;
    bool track_pointer() override;
    // The names get_monitors lists, in its order.
    std::vector<std::string> monitor_names() override;

    // Makes the capture image for capture_rect; it may place the buffers of
    // a frame that has none yet.
    virtual void update_rgns() = 0;
    // Takes the pointer position and a new cursor shape into the frame.
    virtual void update_cursor();
    // The local pointer relative to capture_rect; (0, 0) outside it or
    // when it cannot be read.
    virtual vask::Point pointer_position();

    // Re-reads the display: capture rectangle, frame, monitor layout, image.
    void reconfigure();

    tarq::executor_pair executor;
    int64_t last_reread = 0;
    desktop_conf conf;
    std::string selected_name; // empty: the whole desktop
    vask::Rect capture_rect{0, 0, -1, -1};
    tarq::refc_obj<linux_desktop_frame> frame;
    uint64_t cursor_serial = 0;
    vask::Point last_pointer;
    uint32_t last_buttons = 0;
    tarq::refc_obj<linux_keyboard_handler> keyboard;
    tarq::refc_obj<vask::clipboard_driver> clipboard;

  protected:
    // Releases the held buttons at the local pointer through XTest.
    void release_buttons();

  private:
    // Whether the cursor image must be fetched: at first, after the server
    // told of a change, and again after a fetch that gave no image.
    bool cursor_stale();

    // The server reports cursor changes to conf.display once asked (XFixes).
    bool cursor_events_selected_ = false;
    bool cursor_stale_ = true;
};

} // namespace vask_linux
