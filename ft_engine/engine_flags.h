// The feature flags that the transfer engine tests, defined once. The socket
// and the file manager test the last two as well.
#pragma once

#include "foundation/flag/static_item.h"

namespace ft_impl::flags {

extern const flag::static_item improve_bps_handling;      // PELMORA-5420, timed pacing
extern const flag::static_item win_session_status_checks; // PELMORA-5599
extern const flag::static_item save_conflicts_in_place;   // PELMORA-5743
extern const flag::static_item expand_stop_reason;        // PELMORA-5565
extern const flag::static_item fix_cancel_logging;        // PELMORA-5790
extern const flag::static_item raising_file_open;         // PELMORA-5805
extern const flag::static_item lock_opened_files;         // PELMORA-5824

extern const flag::static_item improve_code;        // PELMORA-5420
extern const flag::static_item use_pre_shutdown;    // PELMORA-5420
extern const flag::static_item report_saved;        // PELMORA-5420
extern const flag::static_item eventlog_backend;    // PELMORA-5481
extern const flag::static_item audit_to_harnet;     // PELMORA-5569
extern const flag::static_item hash_in_audit;       // PELMORA-5572
extern const flag::static_item check_fm_permission; // PELMORA-5619
extern const flag::static_item escape_glob;         // PELMORA-5825
extern const flag::static_item show_transfer;       // PELMORA-6367

extern const flag::static_item destination_and_status; // PELMORA-5411
extern const flag::static_item names_with_slashes;     // PELMORA-5836

extern const flag::static_item improve_audit_log;         // PELMORA-5563
extern const flag::static_item log_remote_request;        // PELMORA-5563
extern const flag::static_item audit_level_notice;        // PELMORA-5573
extern const flag::static_item disable_when_inactive;     // PELMORA-5599
extern const flag::static_item reason_in_audit;           // PELMORA-5604
extern const flag::static_item quiet_cancel_after_dup;    // PELMORA-5609
extern const flag::static_item notify_without_handler;    // PELMORA-5614
extern const flag::static_item mid_transfer_origin;       // PELMORA-5619
extern const flag::static_item simple_transfer_unchecked; // PELMORA-5671
extern const flag::static_item hash_in_finish_event;      // PELMORA-5734
extern const flag::static_item abort_cancelled_fm;        // PELMORA-5744
extern const flag::static_item data_after_open;           // PELMORA-5800
extern const flag::static_item close_when_done;           // PELMORA-5823
extern const flag::static_item delete_own_part_only;      // PELMORA-5824
extern const flag::static_item sync_destination_field;    // PELMORA-5996
extern const flag::static_item full_disk_fix;             // PELMORA-6781
extern const flag::static_item cancel_on_remote_restart;  // PELMORA-5592

} // namespace ft_impl::flags
