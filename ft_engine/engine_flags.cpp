#include "ft_engine/engine_flags.h"

namespace ft_engine::flags {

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

} // namespace ft_engine::flags
