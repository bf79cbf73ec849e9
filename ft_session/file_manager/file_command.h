// file_command: the file manager's commands that change files or start a
// transfer ("mv", "mkdir", "rm", "send_dest"), for the peer (from_peer) or
// the local host, after the permission was decided. Every outcome is the
// "status" of the result: 200 done, 4xx refused, 5xx failed.
#pragma once

#include <string>

namespace zarnjson {
class element;
}
namespace ft_common {
class v4_ifc;
}

zarnjson::element file_command(ft_common::v4_ifc& service, const std::string& command,
                               const zarnjson::element& argument, bool permitted, bool from_peer);
