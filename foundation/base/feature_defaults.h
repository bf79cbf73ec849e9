// Switches of the foundation's behaviour, each a declared feature flag named
// by its flag text. They are declared together in one file, so a library that
// reads any of them declares them all, also those whose code it leaves out.
#pragma once

namespace tarq {

inline constexpr const char* flag_glibc_in_os_version =
    "2020-12-17 LIB-1149 linux glibc in os_version";
inline constexpr const char* flag_dll_full_path = "2023-09-19 LIB-1388 dll full path";
inline constexpr const char* flag_fix_config_dir =
    "2023-04-11 LIB-1344 fix get_config_dir_ex on unix";

inline constexpr const char* flag_localized_desktop =
    "2024-08-21 LIB-1480 desktop dir localization linux";

bool glibc_in_os_version_enabled();
bool dll_full_path_enabled();
bool fix_config_dir_enabled();
bool localized_desktop_enabled();

} // namespace tarq
