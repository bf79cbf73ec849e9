// vask_linux::whiteboard_ref: the proxy in front of a whiteboard_driver_imp
// that moves every call onto the driver's serial queue and returns at once.
#pragma once

#include "codec/server/whiteboard_driver.h"
#include "foundation/base/refcount.h"

namespace vask_linux {

class whiteboard_driver_imp;

class whiteboard_ref : public vask::whiteboard_driver {
  public:
    explicit whiteboard_ref(tarq::refc_obj<whiteboard_driver_imp> driver);
    // Stops the driver's timer before the reference goes.
    ~whiteboard_ref() override;

    void pointer_event(uint8_t buttons, const vask::Point& pos) override;
    bool is_supported() override { return true; }
    void location(const vask::Rect& rect) override;
    void set_timeout(int32_t seconds) override;
    void set_pointer(const tarq::refc_obj<vask::whiteboard_pointer>& pointer) override;
    void display_changed() override {}
    void set_local_tool(uint8_t buttons) override;
    void stop() override {}

    whiteboard_driver_imp* target() const { return driver_.raw(); }

  private:
    tarq::refc_obj<whiteboard_driver_imp> driver_;
};

} // namespace vask_linux

namespace vask {

// The encoder's whiteboard factory: the X overlay, behind the proxy unless
// the feature flag says otherwise; null when there is no X display.
tarq::refc_obj<whiteboard_driver> alloc_whiteboard_driver(bool local);

} // namespace vask
