// The daemon's exit codes and the 8-bit status a parent actually sees. The
// kernel keeps only the low byte, and the copy failure of the installation
// (1367) would arrive as 87, the refusal of a user who is not admin. The
// launcher therefore exits with delivered_status(code); every place that reads
// a daemon status back compares it with delivered_status of what it expects.
// Header only: the launcher includes it without linking anything.
#pragma once

#include <cstdint>

namespace daemon_exit {

inline constexpr int32_t ok = 0;
inline constexpr int32_t proxy_version_printed = 1;
// The root service could not start serving (its request socket, for one).
inline constexpr int32_t service_start_failed = 71;
inline constexpr int32_t not_admin = 87;
inline constexpr int32_t tool_failure = 188;
inline constexpr int32_t tool_other_failure = 191;
inline constexpr int32_t install_v2_off = 1353;
inline constexpr int32_t install_copy_failed = 1367;
inline constexpr int32_t install_unit_failed = 1416;
inline constexpr int32_t remove_elevation_failed = 1431;
inline constexpr int32_t remove_process_failed = 1441;
inline constexpr int32_t remove_reload_failed = 1467;
inline constexpr int32_t service_v2_off = 1488;
inline constexpr int32_t agent_v2_off = 1527;
inline constexpr int32_t agent_start_failed = 1567;
// pkexec's own statuses: the dialog was dismissed, or no authorization.
inline constexpr int pkexec_dismissed = 126;
inline constexpr int pkexec_not_authorized = 127;

// 1367 & 0xff would be 87; it travels as 67 instead (its last two digits).
inline constexpr int32_t install_copy_failed_status = 67;

constexpr int delivered_status(int32_t code) {
    if (code == install_copy_failed) return install_copy_failed_status;
    return static_cast<int>(static_cast<uint32_t>(code) & 0xffu);
}

inline constexpr int32_t all_codes[] = {
    ok,
    proxy_version_printed,
    service_start_failed,
    not_admin,
    tool_failure,
    tool_other_failure,
    install_v2_off,
    install_copy_failed,
    install_unit_failed,
    remove_elevation_failed,
    remove_process_failed,
    remove_reload_failed,
    service_v2_off,
    agent_v2_off,
    agent_start_failed,
};

constexpr bool statuses_are_distinct() {
    for (int32_t a : all_codes)
        for (int32_t b : all_codes)
            if (a != b && delivered_status(a) == delivered_status(b)) return false;
    for (int32_t a : all_codes)
        if (delivered_status(a) == pkexec_dismissed || delivered_status(a) == pkexec_not_authorized)
            return false;
    return true;
}
static_assert(statuses_are_distinct(), "two exit codes reach a parent as one status");

} // namespace daemon_exit
