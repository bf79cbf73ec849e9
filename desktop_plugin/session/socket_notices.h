// Notices in the host's session window and messages shown on the peer's side.
// Each does nothing once the host session object is gone.
#pragma once

#include <map>
#include <string>

namespace plugin_abi {
class host_session_ifc;
}

namespace desktop {

class socket_session;

using notice_map = std::map<std::string, std::string>;

// Host session slot 14 with the map.
void hand_notice(plugin_abi::host_session_ifc* session, const notice_map& notice);
// {text, header "simple", translate "true"}.
void host_message(plugin_abi::host_session_ifc* session, const std::string& text);
void notify(socket_session& session, const std::string& text);
// The host request "message.remote" with a translated title and text; its
// reply is not awaited.
void show_remote_message(socket_session& session, const std::string& text);

} // namespace desktop
