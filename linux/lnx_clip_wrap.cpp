#include "linux/lnx_clip_wrap.h"

#include "linux/x11_clipboard.h"

namespace vask_linux {

namespace {

constexpr int64_t close_wait_ms = 2000;

} // namespace

lnx_clip_wrap::lnx_clip_wrap(tarq::refc_obj<x11_clipboard> clip) : clip_(std::move(clip)) {
    clip_->start();
}

lnx_clip_wrap::~lnx_clip_wrap() {
    // The connection goes before the driver does: a driver that is gone
    // must not go on serving its text, and an X server ending under a live
    // connection ends the process (Xlib's I/O error handler).
    const std::shared_ptr<tarq::semaphore> closed = clip_->closed();
    clip_->post_stop();
    clip_.reset();
    closed->wait_for(close_wait_ms);
}

void lnx_clip_wrap::set(const std::string& text) {
    clip_->post_text(text);
}

bool lnx_clip_wrap::get(std::string& text) {
    const uint32_t count = clip_->received(text);
    const bool changed = count != seen_count_;
    seen_count_ = count;
    return changed;
}

void lnx_clip_wrap::refresh() {
    clip_->post_text(std::string());
}

} // namespace vask_linux
