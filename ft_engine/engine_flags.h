// The feature flags that the transfer engine tests, defined once. Flags the
// socket defines as well (ft::flags in socket_flags.h) are used from there.
#pragma once

#include "flags/static_item.h"

namespace ft_engine::flags {

extern const flag::static_item improve_bps_handling;      // PELMORA-5420, timed pacing
extern const flag::static_item win_session_status_checks; // PELMORA-5599
extern const flag::static_item save_conflicts_in_place;   // PELMORA-5743
extern const flag::static_item expand_stop_reason;        // PELMORA-5565
extern const flag::static_item fix_cancel_logging;        // PELMORA-5790
extern const flag::static_item raising_file_open;         // PELMORA-5805
extern const flag::static_item lock_opened_files;         // PELMORA-5824

} // namespace ft_engine::flags
