// linux_resolution_manager: answers the desktop plug-in's resolution queries
// from the X server; changing a resolution is not supported on Linux.
#pragma once

#include "codec/common/resolution.h"

namespace vask_linux {

class linux_resolution_manager final : public vask::resolution::i_resolution_manager {
  public:
    // [{"name", "w", "h"}...] of the Xinerama screens, else of the X screens.
    zarnjson::element query_local() override;
    zarnjson::element query_resolutions() override;
    // {"w", "h", "s"} of the monitor of that name; null when there is none.
    zarnjson::element query_current(const std::string& name) override;
    void change_resolution(const zarnjson::element& request, const zarnjson::element& monitors,
                           bool save) override;
};

} // namespace vask_linux
