#include "foundation/base/feature_defaults.h"

#include "foundation/flag/static_item.h"

namespace tarq {

namespace {
const flag::static_item glibc_in_os_version(flag_glibc_in_os_version, false);
const flag::static_item dll_full_path(flag_dll_full_path, false);
const flag::static_item fix_config_dir(flag_fix_config_dir, false);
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

} // namespace tarq
