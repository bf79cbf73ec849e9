/*
 * Declares the foundation's feature flags as file-level objects, each with its text and a bool,
 * and lets other code ask for four of them through small functions that query the flag on each
 * call.
 */
#include "foundation/base/feature_defaults.h"

#include "foundation/flag/static_item.h"

namespace tarq {

namespace {
const flag::static_item glibc_in_os_version(flag_glibc_in_os_version, false);
const flag::static_item dll_full_path(flag_dll_full_path, false);
const flag::static_item fix_config_dir(flag_fix_config_dir, false);
const flag::static_item localized_desktop(flag_localized_desktop, false);
// Guard code of other platforms; declared so the flag module knows them.
const flag::static_item page_files("2020-12-02 LIB-1144 use EnumPageFiles", false);
// The one flag here declared with true; like page_files, it has no query function.
const flag::static_item strip_non_latin1("2021-11-08 LIB-1215 fix strip non latin1 depr", true);
} // namespace

bool glibc_in_os_version_enabled() {
    return glibc_in_os_version.enabled();
}
bool dll_full_path_enabled() {
    return dll_full_path.enabled();
}
bool fix_config_dir_enabled() {
    return fix_config_dir.enabled();
}
bool localized_desktop_enabled() {
    return localized_desktop.enabled();
}

} // namespace tarq
