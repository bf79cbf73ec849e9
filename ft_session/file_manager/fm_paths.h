// The checks every path of a file-manager command passes before anything is
// done with it: the engine's normalisation, a clean absolute form and
// containment in the file-system roots, the last step not followed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace ft_common {
class v4_ifc;
}

namespace ft_file {

enum class path_verdict {
    ok,
    skip,      // the old check: an empty path or one with ".." is passed over
    refused,   // status 400
    ambiguous, // normalisation changed a has_rpc_v2 peer's path: status 500
};

// Normalises path in place and judges it against roots.
path_verdict check_command_path(ft_common::v4_ifc& service, std::string& path,
                                const std::set<std::string>& roots);

// lstat: a dangling symbolic link exists.
bool entry_exists(const std::string& path);

} // namespace ft_file
