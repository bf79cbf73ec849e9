// How the stand-in host routes what a plug-in hands to the host session's
// forward slot (11) to the peer plug-in's socket slot 7.
//
// Rule, for both forms the plug-in uses:
// - "fwd_cmd " + packet + the plug-in name as a packet string: the prefix and
//   the name are taken off and the packet, ending with its command word, is
//   delivered as it was built;
// - anything else is the bare name of a command without arguments: it is
//   delivered as a packet holding that name as its one string, so the peer's
//   socket reads both forms alike.
// A "fwd_cmd " buffer whose trailing name does not parse is not delivered.
#pragma once

#include <string>

namespace host {

inline constexpr const char* forward_prefix = "fwd_cmd ";

struct routed_command {
    std::string plugin; // empty for a bare name
    std::string packet; // what the peer's socket slot 7 receives
};

// False when the buffer cannot be delivered.
bool route_forwarded(const std::string& raw, routed_command& out);

} // namespace host
