// Installed packages as the service reads them back: the manifest copy in the
// install folder and the entry that describes one command.
#pragma once

#include <string>
#include <string_view>

namespace zarnjson {
class element;
}

namespace daemon_impl {

// A path below a package folder: pieces split at '/' and '\', at least one,
// each a portable file name (so never "." or "..").
bool is_package_path(std::string_view path);

// A null element when the command id is unsafe, holds a '.', or the package
// has no such command.
zarnjson::element get_command_spec(const std::string& package_id, const std::string& command_id);
// Fail without a message text for an unsafe package id or a copy that is no object.
void read_installed_manifest(const std::string& package_id, zarnjson::element& out);
// The copy in folder, the package's folder being written.
void write_installed_manifest(const std::string& folder, const zarnjson::element& manifest);

} // namespace daemon_impl
