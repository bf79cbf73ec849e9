/*
 * Takes the executable's own folder, loads the streamer library from there, looks up its
 * allocation entry by name and calls that with the sink; a step that fails logs and returns null
 * before the next begins.
 */
#include "linux/load_streamer.h"

#include <dlfcn.h>

#include <string>

#include "foundation/fs/file_system.h"
#include "foundation/fs/path.h"
#include "foundation/log/log.h"

namespace vask_linux {

namespace {

constexpr tarq::log_ctx wayland_log("wayland_driver");

} // namespace

XDG::IXDGStreamer* load_streamer(XDG::IXDGStreamerSink* sink) {
    const std::string path =
        tarq::get_directory(tarq::get_exe_path()) + "/" + XDG::streamer_library_name;
    TARQ_LOG(wayland_log, "try to load library %1%", path);
    // Never closed: the streamer's threads run code of the library.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    // With RTLD_NOW an unresolved function symbol makes the load fail here, not at a later call.
    if (!library) {
        TARQ_LOG(wayland_log, "failed to load library %1%", path);
        return nullptr;
    }
    auto alloc = reinterpret_cast<XDG::alloc_xdg_streamer_fn>(
        ::dlsym(library, XDG::alloc_xdg_streamer_name));
    if (!alloc) {
        TARQ_LOG(wayland_log, "dlsym unable to resolve alloc_xdg_streamer");
        return nullptr;
    }
    XDG::IXDGStreamer* streamer = alloc(sink);
    if (streamer) TARQ_LOG(wayland_log, "library %1% loaded OK", path);
    return streamer;
}

} // namespace vask_linux
