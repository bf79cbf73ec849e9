// vask_linux::lnx_clip_wrap: the clipboard driver over an x11_clipboard. Its
// operations only use the instance's mailbox, so they return at once on any
// thread.
#pragma once

#include <cstdint>

#include "codec/common/clipboard_driver.h"
#include "foundation/base/refcount.h"

namespace vask_linux {

class x11_clipboard;

class lnx_clip_wrap : public vask::clipboard_driver {
  public:
    // Starts the instance's event task.
    explicit lnx_clip_wrap(tarq::refc_obj<x11_clipboard> clip);
    // Ends the event task and waits (a bounded time) until it has closed the
    // instance's connection.
    ~lnx_clip_wrap() override;

    void set(const std::string& text) override;
    bool get(std::string& text) override;
    // Takes both selections with nothing to offer: other clients see an empty clipboard.
    void refresh() override;

  private:
    tarq::refc_obj<x11_clipboard> clip_;
    uint32_t seen_count_ = 0;
};

} // namespace vask_linux
