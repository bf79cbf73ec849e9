// The feature flags of the file-transfer socket and its capability commands,
// defined once and tested wherever the behaviour they switch lives. The two
// the engine tests as well are the engine's (ft_impl::flags).
#pragma once

#include "foundation/flag/static_item.h"

namespace ft::flags {

extern const flag::static_item list_and_file_commands;   // PELMORA-5409
extern const flag::static_item feedback_when_disabled;   // PELMORA-5559
extern const flag::static_item command_line_arguments;   // PELMORA-5565
extern const flag::static_item skip_has_rpc_on_start;    // PELMORA-5580
extern const flag::static_item init_data_after_cmd_line; // PELMORA-5580
extern const flag::static_item audit_level_on_client;    // PELMORA-5590
extern const flag::static_item command_line_arguments_2; // PELMORA-5603
extern const flag::static_item audit_level_to_object;    // PELMORA-5804

// The remote file manager's.
extern const flag::static_item action_based_dialogs;      // PELMORA-5782
extern const flag::static_item translatable_audit_notice; // PELMORA-5807
extern const flag::static_item refresh_on_permission;     // PELMORA-5818
extern const flag::static_item checked_file_names;        // PELMORA-5842
extern const flag::static_item command_executor_holds;    // PELMORA-5966
extern const flag::static_item event_log_on_first_open;   // PELMORA-6099
extern const flag::static_item close_session_messages;    // PELMORA-6615

} // namespace ft::flags
