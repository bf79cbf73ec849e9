// vask_linux::load_streamer: loads the Wayland streamer library from the
// running executable's folder and makes a streamer that calls back into `sink`.
#pragma once

#include "linux/xdg_streamer.h"

namespace vask_linux {

// Null (and logged) when the library or its entry is missing or makes no
// streamer. A loaded library stays loaded for the life of the process.
// Throws what tarq::get_exe_path throws.
XDG::IXDGStreamer* load_streamer(XDG::IXDGStreamerSink* sink);

} // namespace vask_linux
