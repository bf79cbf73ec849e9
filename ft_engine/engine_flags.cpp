#include "ft_engine/engine_flags.h"

namespace ft_impl::flags {

// All shipped switched on; the old branches stay for hosts that turn them off.
const flag::static_item improve_bps_handling("2019-12-13 PELMORA-5420 improve bps handling", true);
const flag::static_item win_session_status_checks(
    "2020-12-01 PELMORA-5599 check system disabled checks win session status", true);
const flag::static_item
    save_conflicts_in_place("2021-04-19 PELMORA-5743 save conflict files to the correct location",
                            true);
const flag::static_item expand_stop_reason("2020-10-08 PELMORA-5565 expand stop reason", true);
const flag::static_item
    fix_cancel_logging("2021-06-07 PELMORA-5790 fix logging canceled file sync request to chat",
                       true);
const flag::static_item
    raising_file_open("2021-07-05 PELMORA-5805 show repeate file create file on remote", true);
const flag::static_item lock_opened_files("2021-07-29 PELMORA-5824 lock opened files on linux",
                                          true);

// The engine builds the behaviour these switch on; with one turned off the
// branch it names is skipped, the older behaviour is not rebuilt.
const flag::static_item improve_code("2019-12-13 PELMORA-5420 improve file transfer code", true);
const flag::static_item use_pre_shutdown("2019-12-13 PELMORA-5420 use pre_shutdown", true);
const flag::static_item report_saved("2019-12-13 PELMORA-5420 report files saved", true);
const flag::static_item eventlog_backend("2020-03-26 PELMORA-5481 file transfer eventlog backend",
                                         true);
const flag::static_item
    audit_to_harnet("2020-10-29 PELMORA-5569 add support for sending audit logs to harnet", true);
const flag::static_item
    hash_in_audit("2020-11-03 PELMORA-5572 add hash and file size to file transfer audit", true);
const flag::static_item check_fm_permission(
    "2020-12-28 PELMORA-5619 check file manager permission when file manager transfer inits", true);
const flag::static_item
    escape_glob("2021-08-02 PELMORA-5825 escape special glob characters on unix", true);
const flag::static_item show_transfer(
    "2023-09-19 PELMORA-6367 spawn confirmation dialog before file transfer started v4", true);

const flag::static_item destination_and_status(
    "2019-12-09 PELMORA-5411 file transfer target destination and status updates", true);
const flag::static_item names_with_slashes(
    "2021-08-20 PELMORA-5836 support listing files and folders with slashes in their name", true);

} // namespace ft_impl::flags
