// vask::clipboard_driver: the local clipboard of a platform, used by the
// capture driver of the shared desktop and by the decoder of the viewing side.
// A platform registers the factory; without one there is no clipboard driver.
#pragma once

#include <functional>
#include <string>

#include "foundation/base/refcount.h"

namespace vask {

class clipboard_driver_ifc {
  public:
    // Puts text on the local clipboard.
    virtual void set(const std::string& text) = 0;
    virtual void set_text(const std::string& text) { set(text); }
    // True, with the text, when the local clipboard changed since the last call.
    virtual bool get(std::string& text) = 0;
    virtual void refresh() = 0;

  protected:
    ~clipboard_driver_ifc() = default;
};

class clipboard_driver : public tarq::refc_obj_class, public clipboard_driver_ifc {};

using clipboard_driver_factory = std::function<tarq::refc_obj<clipboard_driver>()>;
void set_clipboard_driver_factory(clipboard_driver_factory factory);

// A new driver of the registered platform; null when there is none or it
// cannot make one. What the factory throws passes through.
tarq::refc_obj<clipboard_driver> alloc_clipboard_driver();

} // namespace vask
