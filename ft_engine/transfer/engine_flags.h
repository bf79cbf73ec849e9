// The feature flags of the transfer engine, defined once.
#pragma once

#include "flags/static_item.h"

namespace ft_impl::flags {

extern const flag::static_item improve_code;        // PELMORA-5420
extern const flag::static_item use_pre_shutdown;    // PELMORA-5420
extern const flag::static_item report_saved;        // PELMORA-5420
extern const flag::static_item eventlog_backend;    // PELMORA-5481
extern const flag::static_item audit_to_harnet;     // PELMORA-5569
extern const flag::static_item hash_in_audit;       // PELMORA-5572
extern const flag::static_item check_fm_permission; // PELMORA-5619
extern const flag::static_item escape_glob;         // PELMORA-5825
extern const flag::static_item show_transfer;       // PELMORA-6367

} // namespace ft_impl::flags
