/*
 * Queues whiteboard calls as tasks for a whiteboard_driver_imp, so callers do not wait for the
 * driver's work. The forwarding methods all post to the driver's one serial queue, which keeps the
 * calls in the order they were made. The factory at the end builds the driver and decides by flag
 * whether callers get it behind this proxy or directly.
 */
#include "linux/whiteboard_ref.h"

#include "codec/common/flags.h"
#include "foundation/log/log.h"
#include "foundation/task/task.h"
#include "linux/whiteboard_driver_imp.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx wb_log("whiteboard_driver");

} // namespace

whiteboard_ref::whiteboard_ref(tarq::refc_obj<whiteboard_driver_imp> driver)
    : driver_(std::move(driver)) {}

whiteboard_ref::~whiteboard_ref() {
    // Called directly on the destroying thread, not posted. The proxy's own stop() is empty, so
    // this is where it stops the driver.
    driver_->stop();
}

void whiteboard_ref::pointer_event(uint8_t buttons, const vask::Point& pos) {
    tarq::post_mtask(wb_log, driver_->queue(), driver_, &whiteboard_driver_imp::pointer_event,
                     buttons, pos);
}

void whiteboard_ref::location(const vask::Rect& rect) {
    tarq::post_mtask(wb_log, driver_->queue(), driver_, &whiteboard_driver_imp::location, rect);
}

void whiteboard_ref::set_timeout(int32_t seconds) {
    tarq::post_mtask(wb_log, driver_->queue(), driver_, &whiteboard_driver_imp::set_timeout,
                     seconds);
}

void whiteboard_ref::set_pointer(const tarq::refc_obj<vask::whiteboard_pointer>& pointer) {
    tarq::post_mtask(wb_log, driver_->queue(), driver_, &whiteboard_driver_imp::set_pointer,
                     pointer);
}

void whiteboard_ref::set_local_tool(uint8_t buttons) {
    tarq::post_mtask(wb_log, driver_->queue(), driver_, &whiteboard_driver_imp::set_local_tool,
                     buttons);
}

} // namespace vask_linux

namespace vask {

tarq::refc_obj<whiteboard_driver> alloc_whiteboard_driver(bool local) {
    tarq::refc_obj<vask_linux::whiteboard_driver_imp> driver;
    try {
        driver = tarq::make_refc<vask_linux::whiteboard_driver_imp>(local);
    } catch (const tarq::exception& e) {
        TARQ_LOG(vask_linux::wb_log, "%1%", std::string(e.what()));
        return {};
    }
    // With the flag off the caller holds the driver itself, and its calls run on the calling
    // thread.
    if (!vask::flags::whiteboard_proxy.enabled()) return driver;
    return tarq::refc_obj<whiteboard_driver>(new vask_linux::whiteboard_ref(std::move(driver)));
}

} // namespace vask
