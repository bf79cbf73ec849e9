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

} // namespace ft_impl::flags
