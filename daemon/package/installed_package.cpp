/*
 * Reads and writes the manifest copy kept inside a package's install folder, and looks up one
 * command in it. Ids are checked before they become part of a file path or a lookup key. Each
 * lookup reads and parses the copy anew, so nothing is cached here.
 */
#include "daemon/package/installed_package.h"

#include "daemon/client/safe_id.h"
#include "daemon/install/installation.h"
#include "daemon/os/os_fs.h"
#include "foundation/base/exception.h"
#include "foundation/fs/path.h"
#include "foundation/json/zarnjson.h"
#include "foundation/text/strings.h"

namespace daemon_impl {

namespace {

constexpr const char* manifest_copy = "/vask_daemon.json";

std::string manifest_copy_path(const std::string& package_id) {
    if (!daemon_client::is_safe_id(package_id)) throw tarq::exception();
    return daemon_service::installation::get().packages_folder(package_id) + manifest_copy;
}

} // namespace

bool is_package_path(std::string_view path) {
    const std::vector<std::string> pieces = tarq::split_any(path, "/\\");
    if (pieces.empty()) return false;
    for (const std::string& piece : pieces)
        if (!tarq::is_valid_file_name(piece)) return false;
    return true;
}

zarnjson::element get_command_spec(const std::string& package_id, const std::string& command_id) {
    // find takes a dotted path, so an id such as a.b would reach below the command a instead of
    // naming one command.
    if (command_id.find('.') != std::string::npos || !daemon_client::is_safe_id(command_id))
        return {};
    zarnjson::element manifest;
    read_installed_manifest(package_id, manifest);
    const zarnjson::element* spec = manifest.find("commands." + command_id);
    return spec ? *spec : zarnjson::element();
}

void read_installed_manifest(const std::string& package_id, zarnjson::element& out) {
    const std::string text = file_get(manifest_copy_path(package_id), os_fs::no_limit).to_string();
    zarnjson::element manifest;
    manifest.parse(text);
    if (!manifest.object_members()) throw tarq::exception();
    // Swapped last, so out keeps its old value when reading, parsing or the object check fails.
    out.swap(manifest);
}

void write_installed_manifest(const std::string& folder, const zarnjson::element& manifest) {
    file_put(folder + manifest_copy, netbuf::from_string(manifest.to_string()));
}

} // namespace daemon_impl
