/*
 * Holds the switches that the session code asks through enabled() to choose between two branches.
 * Several of them steer start(): which values it writes to the state nodes, and when it announces
 * the capabilities.
 */
#include "ft_session/session/socket_flags.h"

namespace ft::flags {

// All shipped switched on; the old branches stay for hosts that turn them off.
const flag::static_item
    list_and_file_commands("2019-12-05 PELMORA-5409 file transfer list directory and file commands",
                           true);
// Gates two outputs together: the "permissions" command to the peer and the permissions.send and
// permissions.recv values on this side's node.
const flag::static_item
    feedback_when_disabled("2020-09-24 PELMORA-5559 fix no feedback when send recv disabled", true);
const flag::static_item
    command_line_arguments("2020-10-08 PELMORA-5565 command line arguments not working", true);
// When off, it lets start() write has_rpc as false, provided list_and_file_commands is on.
const flag::static_item
    skip_has_rpc_on_start("2020-11-09 PELMORA-5580 skip setting has rpc on plugin start", true);
// When on, the capabilities are announced after "limit" has been applied, so the peer hears the
// final send and recv state.
const flag::static_item
    init_data_after_cmd_line("2020-11-09 PELMORA-5580 send init data after cmd line args parse",
                             true);
const flag::static_item audit_level_on_client("2020-11-13 PELMORA-5590 set audit level on client",
                                              true);
const flag::static_item command_line_arguments_2("2020-12-01 PELMORA-5603 command line arguments 2",
                                                 true);
// While on, start() does not copy the audit level to audit.audit_level_deprecated.
const flag::static_item audit_level_to_object(
    "2021-06-28 PELMORA-5804 set audit log level to audit object instead of json state", true);

const flag::static_item
    action_based_dialogs("2021-05-31 PELMORA-5782 change yes no dialogs to action based", true);
const flag::static_item translatable_audit_notice(
    "2021-06-29 PELMORA-5807 make file manager audit level notice text translatable", true);
const flag::static_item refresh_on_permission(
    "2021-07-15 PELMORA-5818 trigger refresh when remote changes fm permission", true);
const flag::static_item
    checked_file_names("2021-08-31 PELMORA-5842 improve checking filename validity for fm commands",
                       true);
const flag::static_item command_executor_holds(
    "2022-02-15 PELMORA-5966 impersonate current user for file commands executor", true);
const flag::static_item event_log_on_first_open(
    "2022-09-06 PELMORA-6099 open eventlog when fm is opened for first time", true);
const flag::static_item
    close_session_messages("2024-04-05 PELMORA-6615 close session messages on session end", true);

} // namespace ft::flags
