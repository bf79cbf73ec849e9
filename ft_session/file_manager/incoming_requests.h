// The peer's requests to this side's file manager: which method runs, the
// permission gate with its consent question to the local user, the audit
// records of permission and of the file manager's opening, the desktop and
// drop folder query, and the permission test of local host commands.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/task/fut.h"
#include "ft_session/file_manager/callback_handler.h"

namespace ft_file {

// The rest of a "req" frame: call id, method, argument.
void dispatch_rpc(const handler_ref& handler, netbuf& packet);

// May the peer run this method; force asks the user again once the last
// question was answered.
tarq::fut<bool> gate_incoming_request(const handler_ref& handler, const std::string& method,
                                      bool force);
// Builds and posts the consent dialog; its answer completes consent.
void request_consent(const handler_ref& handler, const tarq::fut<std::string>& link,
                     tarq::fut<bool> consent);
void on_consent_answer(const handler_ref& handler, const tarq::fut<zarnjson::element>& answer,
                       tarq::fut<bool> consent);

bool audit_permission_answer(ft_common::v4_ifc& service, ft_audit::audit_ifc* audit,
                             const std::string& event_group_id, const std::string& target,
                             bool granted);
zarnjson::element audit_manager_open(ft_common::v4_ifc& service, ft_audit::audit_ifc* audit,
                                     const element_result& listing);

// "desktop_directory" and "drop_location".
zarnjson::element answer_directory_query(ft_common::v4_ifc& service, const std::string& name,
                                         const zarnjson::element& argument, bool permitted);
// Complete when returned: "send_dest" needs "send" and "list", the others "list".
tarq::fut<bool> command_permitted(const handler_ref& handler, const std::string& name);

zarnjson::element permission_reply(bool granted);
zarnjson::element status_ok_reply();

// The peer's dialog as this side shows it: known members with plain text only.
zarnjson::element plain_peer_message(const zarnjson::element& message);

} // namespace ft_file
