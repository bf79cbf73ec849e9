#include "foundation/process/desktop_tools.h"

#include <mutex>

#include "foundation/base/feature_defaults.h"
#include "foundation/fs/file_system.h"
#include "foundation/process/child_process.h"
#include "foundation/process/process.h"

namespace tarq {

namespace {

constexpr int detached = -1;
// The tool reads one small file; a hung one must not hold a transfer forever.
constexpr int user_dir_timeout_s = 5;

std::mutex g_paths_lock;
desktop_tool_paths g_paths;

desktop_tool_paths tool_paths() {
    std::lock_guard<std::mutex> g(g_paths_lock);
    return g_paths;
}

} // namespace

void set_desktop_tool_paths(const desktop_tool_paths& paths) {
    std::lock_guard<std::mutex> g(g_paths_lock);
    g_paths = paths;
}

std::string xdg_user_desktop_dir() {
    if (!localized_desktop_enabled()) return "";
    std::string out;
    try {
        child_process tool(tool_paths().user_dir, {"DESKTOP"});
        while (tool.read(child_process::append_to_string, &out, user_dir_timeout_s)) {
        }
    } catch (...) {
        return "";
    }
    return out.substr(0, out.find('\n'));
}

std::string desktop_dir() {
    std::string dir = xdg_user_desktop_dir();
    if (!dir.empty()) return dir;
    return get_home_dir() + "/Desktop";
}

void xdg_open(const std::string& path) {
    // A relative path that starts with "-" would read as an option.
    const std::string argument = !path.empty() && path[0] == '-' ? "./" + path : path;
    system(tool_paths().open, {argument}, detached);
}

void xdg_open_cstr(const char* path) {
    xdg_open(path ? std::string(path) : std::string());
}

} // namespace tarq
