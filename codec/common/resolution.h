// Choosing the remote screen resolution that best fits the local view.
#pragma once

#include <cstdint>
#include <string>

#include "codec/common/rect.h"

namespace zarnjson {
class element;
}

namespace vask {

// The size of 100/scale_percent of the area at the same aspect ratio (200 %
// halves the area: 1920 x 1080 gives 1357 x 763). False for a scale or a
// size of 0 or below, or a result beyond 32 bits.
bool scale_resolution(int32_t w, int32_t h, int32_t scale_percent, int32_t& out_w, int32_t& out_h);

// local {"w", "h", optional "scale"}; remote {"values": [{"w", "h"}...],
// optional "scale"}. Of the listed sizes that fit the local view (compared
// scaled when use_scale and the scales differ) the one nearest the front
// wins; when none fits, the last one. False for missing or malformed members.
bool choose_resolution(const zarnjson::element& local, const zarnjson::element& remote,
                       bool use_scale, Size& out);

namespace resolution {

// The platform's monitor sizes and resolution changes, for the desktop
// plug-in; its operations may run on any thread.
class i_resolution_manager {
  public:
    // Called after a batch of changes (and after the resolutions of a closed
    // stream were restored).
    virtual void finish_changes() {}
    // [{"name", "w", "h"}...] of the local monitors.
    virtual zarnjson::element query_local() = 0;
    // The resolutions each monitor can take.
    virtual zarnjson::element query_resolutions() = 0;
    // {"w", "h", "s"} of one monitor.
    virtual zarnjson::element query_current(const std::string& name) = 0;
    virtual void change_resolution(const zarnjson::element& request,
                                   const zarnjson::element& monitors, bool save) = 0;

  protected:
    ~i_resolution_manager() = default;
};

// The process-wide manager of the platform, made on first use.
i_resolution_manager* get_manager();

} // namespace resolution

} // namespace vask
