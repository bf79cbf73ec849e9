// vask_linux::lnx_clip_impl: the older clipboard driver. It keeps the text
// it publishes in cut buffer 0 and owns CLIPBOARD on connection A, and reads
// the clipboard on connection B. One worker thread of its own uses both
// connections; the operations hand it their work and wait for the answer.
#pragma once

#include <memory>

#include "codec/common/clipboard_driver.h"
#include "codec/common/clipboard_text.h"
#include "foundation/base/refcount.h"

namespace tarq {
class thread_pool;
}

namespace vask_linux {

class lnx_clip_impl : public vask::clipboard_driver {
  public:
    // Null when there was no X server at the first call in the process.
    static tarq::refc_obj<vask::clipboard_driver> create();
    ~lnx_clip_impl() override;

    void set(const std::string& text) override;
    bool get(std::string& text) override;
    // Reads the clipboard into the cache without reporting a change.
    void refresh() override;

  private:
    class worker;

    explicit lnx_clip_impl(tarq::refc_obj<worker> w);

    std::unique_ptr<tarq::thread_pool> executor_;
    tarq::refc_obj<worker> worker_;
    vask::cut_text cache_;
};

} // namespace vask_linux
