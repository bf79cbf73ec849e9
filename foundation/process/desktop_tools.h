// The desktop's own tools: its localised desktop folder and its opener. Both
// tools run by absolute path and without a shell, so neither PATH nor the
// characters of a path can choose what runs.
#pragma once

#include <string>

namespace tarq {

// "xdg-user-dir DESKTOP"'s first line when the localisation flag is on and
// the tool answers; empty otherwise.
std::string xdg_user_desktop_dir();
// The localised desktop folder, else the home folder followed by "/Desktop".
std::string desktop_dir();
// Starts the opener on the path, detached; whether it succeeds is not known.
void xdg_open(const std::string& path);
void xdg_open_cstr(const char* path);

// Where the two tools are; tests point them at stubs.
struct desktop_tool_paths {
    std::string user_dir = "/usr/bin/xdg-user-dir";
    std::string open = "/usr/bin/xdg-open";
};
void set_desktop_tool_paths(const desktop_tool_paths& paths);

} // namespace tarq
