// The destination folder of received files: the host's setting
// "file_transfer.destination", where "Desktop" or nothing means the local
// desktop folder. A process-wide watcher republishes the desktop folder
// whenever the host's "win_session_status" changes (a new desktop session
// may speak another language).
#pragma once

#include <string>

namespace plugin_abi {
class host_state_node;
}

namespace ft {

std::string desktop_dir();
// The canonical destination read from a connection's root node.
std::string destination_dir(plugin_abi::host_state_node* node);
// The desktop folder under "file_transfer.destination" on the plug-in-wide root node.
void publish_destination_dir();
// Creates the watcher once per process (when its flag allows), then publishes.
void update_desktop_dir();

} // namespace ft
