/*
 * Defines the switches that engine code queries through enabled() before it takes a guarded
 * branch. Each is a constant object built from a description text and the starting value true.
 * on_socket_packet reads several of them while it handles a start packet, where they steer the
 * permission checks, the refusal text and the event group. Some matter only in combination with
 * another, so check the joint conditions there before changing one.
 */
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
// The dispatcher passes its state to receiver_remote_dialogs, whose result decides where the
// receiver's questions go and can also bring a plain transfer under the permission check.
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
// While on, a notification packet goes to the sending transfer with its id and is dropped quietly
// if there is none. While off, the dispatcher answers it as an unknown message.
const flag::static_item report_saved("2019-12-13 PELMORA-5420 report files saved", true);
// While on, a start that carries a request key takes the value stored under that key as its event
// group; otherwise the group stays empty.
const flag::static_item eventlog_backend("2020-03-26 PELMORA-5481 file transfer eventlog backend",
                                         true);
const flag::static_item
    audit_to_harnet("2020-10-29 PELMORA-5569 add support for sending audit logs to harnet", true);
const flag::static_item
    hash_in_audit("2020-11-03 PELMORA-5572 add hash and file size to file transfer audit", true);
// Decides when a start is refused. While off, a disabled receiver or an inactive session refuses
// before any transfer object exists. While on, both are weighed together with the file manager
// permission, and the refused transfer is set up first so that it can report the cancel and remove
// itself.
const flag::static_item check_fm_permission(
    "2020-12-28 PELMORA-5619 check file manager permission when file manager transfer inits", true);
const flag::static_item
    escape_glob("2021-08-02 PELMORA-5825 escape special glob characters on unix", true);
const flag::static_item show_transfer(
    "2023-09-19 PELMORA-6367 spawn confirmation dialog before file transfer started v4", true);

const flag::static_item destination_and_status(
    "2019-12-09 PELMORA-5411 file transfer target destination and status updates", true);
// A destination is turned down with the bad-location text only if this is on, process_path returns
// true for it and the session has has_rpc_v2.
const flag::static_item names_with_slashes(
    "2021-08-20 PELMORA-5836 support listing files and folders with slashes in their name", true);

const flag::static_item improve_audit_log("2020-10-06 PELMORA-5563 improve file transfer audit log",
                                          true);
const flag::static_item
    log_remote_request("2020-10-06 PELMORA-5563 log request when remote starts transfer", true);
const flag::static_item
    audit_level_notice("2020-11-03 PELMORA-5573 add notice for file transfer audit log level",
                       true);
// In the dispatcher this selects only the login text of a refusal; an inactive session refuses the
// start either way.
const flag::static_item disable_when_inactive(
    "2020-12-01 PELMORA-5599 disable ft actions when windows status not active", true);
const flag::static_item
    reason_in_audit("2020-12-05 PELMORA-5604 add reason on why transfer failed to audit log", true);
const flag::static_item quiet_cancel_after_dup(
    "2020-12-10 PELMORA-5609 do not show dialog if simple file transfer is canceled after "
    "duplicate",
    true);
const flag::static_item notify_without_handler(
    "2020-12-14 PELMORA-5614 transfer completed notify can have missing handler", true);
const flag::static_item
    mid_transfer_origin("2020-12-28 PELMORA-5619 fix origin of mid transfer actions", true);
// While on, only remote_file_manager starts need file_manager_start_allowed; while off, so do
// other types whose questions go to the peer. It has no effect there unless check_fm_permission is
// on.
const flag::static_item simple_transfer_unchecked(
    "2021-02-04 PELMORA-5671 do not check file manager permission for simple transfer", true);
const flag::static_item
    hash_in_finish_event("2021-04-07 PELMORA-5734 add file hash to finish event in file transfer",
                         true);
const flag::static_item abort_cancelled_fm(
    "2021-04-19 PELMORA-5744 send ack abort when file manager transfer is canceled on receiver",
    true);
const flag::static_item
    data_after_open("2021-06-22 PELMORA-5800 process data packet after file is opened", true);
const flag::static_item
    close_when_done("2021-07-22 PELMORA-5823 close the transferred file when the transfer is done",
                    true);
const flag::static_item
    delete_own_part_only("2021-07-29 PELMORA-5824 check if file part should be deleted", true);
const flag::static_item sync_destination_field(
    "2022-04-01 PELMORA-5996 fix file synchronisation when connected to tessaly computer", true);
const flag::static_item
    cancel_on_remote_restart("2020-11-20 PELMORA-5592 cancel active tranfers when remote restarts",
                             true);
const flag::static_item full_disk_fix("2024-08-30 PELMORA-6781 file transfer full disk fix", true);

} // namespace ft_impl::flags
