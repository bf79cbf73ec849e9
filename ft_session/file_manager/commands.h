// The file manager's commands that touch the file system, as both the peer's
// requests and the local host's run them: on the handler's serial executor,
// once their permission is known.
#pragma once

#include <string>

#include "foundation/task/fut.h"
#include "ft_session/file_manager/callback_handler.h"

namespace ft_file {

// "send_dest", "list", "mv", "mkdir", "rm", "desktop_directory", "drop_location".
bool is_file_system_command(const std::string& name);

// Runs the command once permitted is final; a failed permission fails the result.
tarq::fut<zarnjson::element> run_command(const handler_ref& handler, const std::string& name,
                                         const zarnjson::element& argument,
                                         const tarq::fut<bool>& permitted, bool from_peer);

} // namespace ft_file
